// Authenticated frames, used for everything after the shared-secret
// handshake.
//
//   offset 0      u32  length    payload length + 41
//   offset 4      u8   kind      a FrameKind
//   offset 5      u64  sequence  of the sender's direction, from 0
//   offset 13     n    payload   at most 0x3ffffff - 40 bytes
//   offset 13+n   32   MAC       HMAC-SHA-256(session key,
//                                  frame label | kind | sequence | payload)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/buffered_io.h"
#include "transport/frame_format.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kAuthSequenceBytes = 8;
inline constexpr size_t kAuthMacBytes = 32;
inline constexpr size_t kAuthOverheadBytes = kAuthSequenceBytes + kAuthMacBytes;
inline constexpr uint32_t kMaxAuthPayload = kMaxFramePayload - kAuthOverheadBytes;

// The state of one authenticated connection. The writing thread alone
// advances send_sequence and uses send_mac, the reading thread alone
// receive_sequence and receive_mac. session_key is set before the first
// frame: each direction keys its MAC context from it once, on its first
// frame, and starts that context afresh for every frame after.
struct AuthSession {
    uint64_t send_sequence = 0;
    uint64_t receive_sequence = 0;
    std::array<uint8_t, 32> session_key{};
    bool valid = false;
    std::unique_ptr<HmacSha256> send_mac;
    std::unique_ptr<HmacSha256> receive_mac;

    AuthSession() = default;
    AuthSession(AuthSession&& other) noexcept;
    AuthSession& operator=(AuthSession&& other) noexcept;
    AuthSession(const AuthSession&) = delete;
    AuthSession& operator=(const AuthSession&) = delete;
    ~AuthSession();
};

// Does not flush. FrameTooLarge writes nothing and keeps the sequence.
Status write_auth_frame(AuthSession& session, BufferedWriter& out, FrameKind kind,
                        std::span<const uint8_t> payload, const FrameProgress& progress = {});
// ReplayDetected for a sequence other than the expected one (checked before
// the MAC), AuthenticationFailed for a short body or a wrong MAC. A refused
// frame leaves the receive sequence where it was.
Result<ReceivedFrame> read_auth_frame(AuthSession& session, BufferedReader& in, const FrameProgress& progress = {});

}  // namespace qv
