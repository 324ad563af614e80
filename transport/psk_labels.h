// The fixed labels mixed in front of every HMAC input of the shared-secret
// handshake and the authenticated frames. Both ends use the same bytes; the
// four are distinct so that no proof, key or MAC can stand in for another.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

inline constexpr std::string_view kServerProofLabel = "qvbase psk server v1";   // 20 bytes
inline constexpr std::string_view kClientProofLabel = "qvbase psk client v1";   // 20 bytes
inline constexpr std::string_view kSessionKeyLabel = "qvbase psk session v1";   // 21 bytes
inline constexpr std::string_view kFrameLabel = "qvbase psk frame v1";          // 19 bytes

static_assert(kServerProofLabel.size() == 20 && kClientProofLabel.size() == 20 &&
              kSessionKeyLabel.size() == 21 && kFrameLabel.size() == 19);

inline std::span<const uint8_t> label_bytes(std::string_view label) {
    return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace qv
