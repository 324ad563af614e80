// The engine's last saved SQL error: SQLite's message and extended result code
// (or a fixed text with code 0), kept so that the failure can be reported
// after the statement or the short-lived connection that raised it is gone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "util/utf8_prefix.h"

namespace qv {

struct LastSqlError {
    static constexpr size_t kCapacity = 512;

    char text[kCapacity] = {};  // not NUL-terminated
    uint32_t length = 0;        // 0: nothing saved
    int32_t code = 0;           // SQLite extended result code, 0 for a fixed text

    bool is_set() const { return length != 0; }
    std::string_view message() const { return std::string_view(text, length); }

    // Longer messages are cut at a character boundary.
    void set(std::string_view message, int32_t extended_code) {
        length = static_cast<uint32_t>(utf8_prefix_length(message, kCapacity));
        if (length != 0) std::memcpy(text, message.data(), length);
        code = extended_code;
    }
    void clear() {
        length = 0;
        code = 0;
    }
};

}  // namespace qv
