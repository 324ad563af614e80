// Lower-case hexadecimal, one helper per byte-order convention of the
// system's texts and file names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// Bytes in order, byte 0 first ("3a0f..."): batch ids in __qavel_meta, payload
// file names, random temporary names.
std::string hex_bytes_in_order(std::span<const uint8_t> bytes);

// The bytes read as one little-endian number, most significant digit first:
// database id text (16 bytes) and the batch id of the chain-mismatch line.
std::string hex_le_number(std::span<const uint8_t> bytes);

// A u64 as exactly 16 digits, most significant first: journal segment names,
// registry configuration ids.
std::string hex_u64(uint64_t v);

// Strict parsers of the same forms: exact length, lower-case digits only.
bool parse_hex_bytes_in_order(std::string_view text, std::span<uint8_t> out);
bool parse_hex_le_number(std::string_view text, std::span<uint8_t> out);
std::optional<uint64_t> parse_hex_u64(std::string_view text);

}  // namespace qv
