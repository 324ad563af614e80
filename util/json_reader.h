// JsonReader: a strict pull reader over one JSON text (RFC 8259), for the
// requests and answers of the client protocol on both of its ends. It builds
// no tree: the caller walks the text value by value and keeps only what it
// needs, so memory stays proportional to what is kept, and skipping a value is
// a loop, not a recursion.
//
// Beyond the grammar it refuses a member name that occurs twice in one object
// (names compared after decoding; found when the object closes), an escaped
// surrogate that is not part of a pair, and nesting deeper than kJsonMaxDepth. Bytes of 0x80 and above inside
// strings pass through undecoded and unchecked, so that every text written by
// write_json_string reads back to the same bytes.
//
// Every failure is InvalidJson (or OutOfMemory); after a failure the reader
// is spent and its caller gives up on the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qv {

// Open objects and arrays at once. The protocol's own messages nest four
// deep; the rest is room for members a reader skips.
inline constexpr size_t kJsonMaxDepth = 64;

enum class JsonKind : uint8_t { Null, Bool, Number, String, Object, Array };

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}
    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    // The kind of the value that comes next, without reading it.
    Result<JsonKind> peek();

    Status read_null();
    Result<bool> read_bool();
    // The number's text exactly as written (see util/json_number.h).
    Result<std::string_view> read_number();
    // The string's decoded bytes, replacing `out`.
    Status read_string(std::string& out);

    Status begin_object();
    // Reads the next member's name into `name` and the colon after it: true,
    // and the caller then reads or skips its value. False once the object's
    // closing brace has been read; that fails when a name occurred twice.
    Result<bool> next_member(std::string& name);

    Status begin_array();
    // True when another element follows (the caller reads or skips it);
    // false once the array's closing bracket has been read.
    Result<bool> next_element();

    // Reads past the next value, whatever it is.
    Status skip_value();

    // Only whitespace may remain.
    Status finish();

private:
    struct Open {
        bool object;
        bool empty = true;  // nothing read inside it yet
        // Member names so far: views of the text for names without escapes,
        // else of their decoded copies in escaped_names_. Kept in a flat list
        // and sorted once at the closing brace, so that an object of many
        // members costs little more memory than its text.
        std::vector<std::string_view> names;
    };

    void skip_whitespace();
    Status expect(char c);
    Status push(bool object);
    Result<bool> next_in(bool object);

    std::string_view text_;
    size_t pos_ = 0;
    std::vector<Open> open_;
    std::deque<std::string> escaped_names_;  // stable addresses
};

}  // namespace qv
