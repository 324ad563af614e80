// Field readers shared by the key=value control files (identity, JOIN,
// PENDING-OP) and the replacement command text. They are strict: a value
// either parses completely or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

// The value of `key`: from the first line (split at line feeds, empty lines
// skipped) whose text before its first '=' is exactly `key`; the rest of the
// line with spaces and carriage returns removed at both ends. Lines without
// '=' are ignored.
std::optional<std::string_view> find_key_value(std::string_view text, std::string_view key);

// Unsigned decimal digits only, no sign, no blanks, no overflow.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);
std::optional<uint32_t> parse_decimal_u32(std::string_view text);

std::string ascii_lower(std::string_view text);

// Hex readers that accept either case; the width is exact.
bool parse_hex_bytes_either_case(std::string_view text, std::span<uint8_t> out);
std::optional<uint64_t> parse_hex_u64_either_case(std::string_view text);  // 16 digits
std::optional<uint32_t> parse_hex_u32_either_case(std::string_view text);  // 8 digits

}  // namespace qv
