// Standard base64 (RFC 4648 alphabet) with padding. The decoder is strict:
// the length must be a multiple of 4, padding only at the end, and the unused
// bits of the last symbol zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string base64_encode(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace qv
