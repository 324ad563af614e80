/*
 * Encodes bytes as padded base64 and decodes it back; the decoder refuses any text that the
 * encoder would not produce exactly.
 */
#include "util/base64.h"

namespace qv {

static constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int symbol_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string base64_encode(std::span<const uint8_t> in) {
    std::string out;
    // Each started group of three bytes becomes four characters: 4 input bytes reserve (4+2)/3*4 =
    // 8.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    size_t rest = in.size() - i;
    if (rest) {
        // One or two trailing bytes fill the top of a 24-bit group with zeros below; one byte
        // yields two symbols and "==", two bytes three symbols and "=".
        uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Unpadded text is refused by the length check; empty text decodes to no bytes.
    if (text.size() % 4) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // Padding is recognised only in the final quartet; a '=' anywhere else fails symbol_value.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int j = 0; j < 4; j++) {
            // Padding positions add zero bits so the group still holds 24 bits.
            int d = j >= 4 - pad ? 0 : symbol_value(text[i + j]);
            if (d < 0) return std::nullopt;
            v = v << 6 | uint32_t(d);
        }
        // Non-canonical encodings (stray bits under the padding) are refused.
        if ((pad == 1 && (v & 0xff)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
        // The top byte is always kept; one pad drops the lowest byte, two pads the lowest two.
        // "TQ==" gives v = 19<<18 | 16<<12 = 0x4D0000, so the single byte 0x4D.
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return out;
}

}  // namespace qv
