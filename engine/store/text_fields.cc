/*
 * Parses values from key=value control text and from the replacement command's fields.
 * find_key_value finds a value. The decimal and hex readers convert it only when the whole text is
 * a valid number of the expected width.
 */
#include "engine/store/text_fields.h"

#include <charconv>
#include <limits>

#include "util/hex.h"

namespace qv {

namespace {

std::string_view trim_value(std::string_view v) {
    // Carriage returns are stripped, so files with CRLF line ends read the same as files with
    // plain line feeds.
    auto strip = [](char c) { return c == ' ' || c == '\r'; };
    while (!v.empty() && strip(v.front())) v.remove_prefix(1);
    while (!v.empty() && strip(v.back())) v.remove_suffix(1);
    return v;
}

}  // namespace

std::optional<std::string_view> find_key_value(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        size_t eq = line.find('=');
        // Lines without an '=' are skipped, empty lines included. The key part is compared
        // untrimmed, so "key =1" does not match "key".
        if (eq == std::string_view::npos) continue;
        // The first matching line wins, and any later duplicates are never read.
        if (line.substr(0, eq) == key) return trim_value(line.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // This loop rejects signs, blanks and every other non-digit before from_chars runs, so only
    // pure digit strings are converted.
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An overflowing value such as "18446744073709551616" makes from_chars report an error, so it
    // is refused.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view text) {
    auto v = parse_decimal_u64(text);
    if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::string ascii_lower(std::string_view text) {
    std::string s(text);
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool parse_hex_bytes_either_case(std::string_view text, std::span<uint8_t> out) {
    return parse_hex_bytes_in_order(ascii_lower(text), out);
}

std::optional<uint64_t> parse_hex_u64_either_case(std::string_view text) {
    return parse_hex_u64(ascii_lower(text));
}

std::optional<uint32_t> parse_hex_u32_either_case(std::string_view text) {
    if (text.size() != 8) return std::nullopt;
    // Eight zeros pad the value to the 16 digits parse_hex_u64 expects: "0000000A" becomes
    // "000000000000000a", which gives 10.
    auto v = parse_hex_u64("00000000" + ascii_lower(text));
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

}  // namespace qv
