/*
 * Writes and parses lower-case hex in three forms: bytes in stored order, bytes read as one
 * little-endian number printed most significant digit first, and a fixed 16-digit u64. The parsers
 * accept only the exact length and lower-case digits.
 */
#include "util/hex.h"

namespace qv {

static constexpr char kDigits[] = "0123456789abcdef";

static int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string hex_bytes_in_order(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 15]);
    }
    return s;
}

std::string hex_le_number(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size() * 2);
    // Walks from the last byte down, so {0x01, 0x02} prints as "0201".
    for (size_t i = bytes.size(); i-- > 0;) {
        s.push_back(kDigits[bytes[i] >> 4]);
        s.push_back(kDigits[bytes[i] & 15]);
    }
    return s;
}

std::string hex_u64(uint64_t v) {
    std::string s(16, '0');
    // Fills from the right one nibble at a time; leading positions keep the initial '0', so 255
    // gives "00000000000000ff".
    for (int i = 15; i >= 0; i--, v >>= 4) s[i] = kDigits[v & 15];
    return s;
}

bool parse_hex_bytes_in_order(std::string_view text, std::span<uint8_t> out) {
    // The text must fill out exactly; an empty out accepts only empty text.
    if (text.size() != out.size() * 2) return false;
    for (size_t i = 0; i < out.size(); i++) {
        int hi = digit_value(text[2 * i]), lo = digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

bool parse_hex_le_number(std::string_view text, std::span<uint8_t> out) {
    if (!parse_hex_bytes_in_order(text, out)) return false;
    // Parses in text order, then reverses the bytes in place, undoing the reversal hex_le_number
    // applies.
    for (size_t i = 0, j = out.size(); i + 1 < j; i++, j--) std::swap(out[i], out[j - 1]);
    return true;
}

std::optional<uint64_t> parse_hex_u64(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d < 0) return std::nullopt;
        v = v << 4 | uint64_t(d);
    }
    return v;
}

}  // namespace qv
