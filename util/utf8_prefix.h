// Cutting text to a byte budget without splitting a UTF-8 character, so a
// shortened message still decodes (the binding decodes messages strictly, and
// JSON answers carry them to clients).
#pragma once

#include <cstddef>
#include <string_view>

namespace qv {

// The length of the longest prefix of `text` of at most `max_bytes` bytes that
// does not end inside a multi-byte character. Text that is not valid UTF-8
// where the cut falls is cut at `max_bytes` exactly.
inline size_t utf8_prefix_length(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    auto continuation = [&](size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // A character is at most four bytes: at most three continuation bytes to
    // step back over before its lead byte.
    size_t n = max_bytes;
    for (int back = 0; back < 3 && n > 0 && continuation(n); back++) n--;
    return continuation(n) ? max_bytes : n;
}

}  // namespace qv
