// write_json_string: the JSON string escaper that every JSON producer uses for
// free text. Escapes tab, newline, carriage return, quote and backslash with a
// backslash, other bytes below 0x20 as \u00xx (lower-case hex), and passes
// every other byte through untouched; the input is not checked for UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qv {

// Writes the quoted, escaped form of `bytes` through `write`, a callable that
// takes a std::string_view and returns a Status. The first failed write ends
// the escaping and is returned.
template <class Write>
Status write_json_string(Write&& write, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    QV_TRY(write(std::string_view("\"")));
    size_t run = 0;  // start of the pending run of bytes that pass through
    for (size_t i = 0; i < bytes.size(); i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        char esc[6];
        size_t n = 0;
        switch (c) {
            case '\t': esc[0] = '\\'; esc[1] = 't'; n = 2; break;
            case '\n': esc[0] = '\\'; esc[1] = 'n'; n = 2; break;
            case '\r': esc[0] = '\\'; esc[1] = 'r'; n = 2; break;
            case '"': esc[0] = '\\'; esc[1] = '"'; n = 2; break;
            case '\\': esc[0] = '\\'; esc[1] = '\\'; n = 2; break;
            default:
                if (c < 0x20) {
                    esc[0] = '\\'; esc[1] = 'u'; esc[2] = '0'; esc[3] = '0';
                    esc[4] = kHex[c >> 4]; esc[5] = kHex[c & 15];
                    n = 6;
                }
        }
        if (n == 0) continue;
        if (i > run) QV_TRY(write(bytes.substr(run, i - run)));
        QV_TRY(write(std::string_view(esc, n)));
        run = i + 1;
    }
    if (bytes.size() > run) QV_TRY(write(bytes.substr(run)));
    return write(std::string_view("\""));
}

// Appends the escaped string to `out` (a writer that cannot fail).
inline void append_json_string(std::string& out, std::string_view bytes) {
    (void)write_json_string(
        [&](std::string_view s) -> Status {
            out.append(s);
            return ok();
        },
        bytes);
}

}  // namespace qv
