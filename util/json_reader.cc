/*
 * Pull parser over one JSON text in text_. Callers ask peek for the kind of the next value and
 * read it with the matching read_ call, or walk a container with begin_object or begin_array
 * followed by next_member or next_element until they return false. open_ is the stack of
 * containers currently open; each remembers whether it has had an entry and its member names, so
 * duplicates can be refused when it closes. Whitespace is skipped before each token, depth is
 * capped by kJsonMaxDepth, and finish confirms that everything closed and nothing follows.
 */
#include "util/json_reader.h"

#include <algorithm>

#include "util/json_number.h"

namespace qv {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes a code point as 1 to 4 UTF-8 bytes; read_string passes only values up to 0x10FFFF that
// are not lone surrogates. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

void JsonReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        // Only the four JSON whitespace characters are skipped.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        pos_++;
    }
}

Status JsonReader::expect(char c) {
    skip_whitespace();
    if (pos_ >= text_.size() || text_[pos_] != c) return fail(Error::InvalidJson);
    pos_++;
    return ok();
}

// Looks at one byte without consuming it, so a value that starts right but is malformed, such as
// "nul", is caught only by the read_ call.
Result<JsonKind> JsonReader::peek() {
    skip_whitespace();
    if (pos_ >= text_.size()) return fail(Error::InvalidJson);
    switch (text_[pos_]) {
        case 'n': return JsonKind::Null;
        case 't':
        case 'f': return JsonKind::Bool;
        case '"': return JsonKind::String;
        case '{': return JsonKind::Object;
        case '[': return JsonKind::Array;
        default:
            if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return JsonKind::Number;
            return fail(Error::InvalidJson);
    }
}

Status JsonReader::read_null() {
    skip_whitespace();
    // Only the four letters are checked; what follows, as in "nullx", is left for the next read or
    // for finish to refuse.
    if (!text_.substr(pos_).starts_with("null")) return fail(Error::InvalidJson);
    pos_ += 4;
    return ok();
}

Result<bool> JsonReader::read_bool() {
    skip_whitespace();
    std::string_view rest = text_.substr(pos_);
    if (rest.starts_with("true")) {
        pos_ += 4;
        return true;
    }
    if (rest.starts_with("false")) {
        pos_ += 5;
        return false;
    }
    return fail(Error::InvalidJson);
}

Result<std::string_view> JsonReader::read_number() {
    skip_whitespace();
    // The longest valid prefix is taken: "1.x" reads as 1 and leaves ".x" to fail later.
    size_t length = scan_json_number(text_.substr(pos_));
    if (length == 0) return fail(Error::InvalidJson);
    std::string_view number = text_.substr(pos_, length);
    pos_ += length;
    return number;
}

Status JsonReader::read_string(std::string& out) {
    QV_TRY(expect('"'));
    out.clear();
    try {
        // The next four hex digits of a \u escape, or -1.
        auto escape_unit = [&]() -> int32_t {
            // Bounds are checked before reading the four digits; pos_ moves only on success, and
            // any failure ends the string anyway.
            if (text_.size() - pos_ < 4) return -1;
            int32_t unit = 0;
            for (int k = 0; k < 4; k++) {
                int d = hex_value(text_[pos_ + k]);
                if (d < 0) return -1;
                unit = unit << 4 | d;
            }
            pos_ += 4;
            return unit;
        };
        for (;;) {
            size_t run = pos_;
            while (pos_ < text_.size()) {
                unsigned char c = static_cast<unsigned char>(text_[pos_]);
                // A run of plain bytes is appended in one piece; a quote, a backslash or a raw
                // control byte below 0x20 ends the run, and bytes from 0x80 up are copied as they
                // are.
                if (c == '"' || c == '\\' || c < 0x20) break;
                pos_++;
            }
            out.append(text_.substr(run, pos_ - run));
            // Text ran out before the closing quote.
            if (pos_ >= text_.size()) return fail(Error::InvalidJson);
            char c = text_[pos_++];
            if (c == '"') return ok();
            if (c != '\\') return fail(Error::InvalidJson);  // a raw control byte
            if (pos_ >= text_.size()) return fail(Error::InvalidJson);
            switch (text_[pos_++]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    int32_t unit = escape_unit();
                    // A low surrogate cannot start a pair.
                    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return fail(Error::InvalidJson);
                    uint32_t cp = static_cast<uint32_t>(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF) {
                        if (!text_.substr(pos_).starts_with("\\u")) return fail(Error::InvalidJson);
                        pos_ += 2;
                        int32_t low = escape_unit();
                        // A failed escape_unit returns -1, which this range check also rejects.
                        if (low < 0xDC00 || low > 0xDFFF) return fail(Error::InvalidJson);
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail(Error::InvalidJson);
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

Status JsonReader::push(bool object) {
    // Opening a container beyond kJsonMaxDepth is InvalidJson, which bounds open_ and the work of
    // skip_value.
    if (open_.size() >= kJsonMaxDepth) return fail(Error::InvalidJson);
    try {
        open_.push_back(Open{.object = object, .empty = true, .names = {}});
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return ok();
}

Status JsonReader::begin_object() {
    QV_TRY(expect('{'));
    return push(true);
}

Status JsonReader::begin_array() {
    QV_TRY(expect('['));
    return push(false);
}

// Reads the separator before the next entry of the innermost open container
// (which must be of the given kind): true when an entry follows, false after
// the closing bracket, which also closes the container.
Result<bool> JsonReader::next_in(bool object) {
    // Calling next_member inside an array, or either call with no container open, is reported as
    // InvalidJson.
    if (open_.empty() || open_.back().object != object) return fail(Error::InvalidJson);
    Open& top = open_.back();
    skip_whitespace();
    if (pos_ >= text_.size()) return fail(Error::InvalidJson);
    char close = object ? '}' : ']';
    if (text_[pos_] == close) {
        // "[1,]" never gets here: the comma promised an entry.
        pos_++;
        std::vector<std::string_view>& names = top.names;
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end()) return fail(Error::InvalidJson);
        open_.pop_back();
        return false;
    }
    // The first entry needs no comma; each later one must be preceded by one.
    if (!top.empty) {
        if (text_[pos_] != ',') return fail(Error::InvalidJson);
        pos_++;
    }
    top.empty = false;
    return true;
}

Result<bool> JsonReader::next_member(std::string& name) {
    QV_ASSIGN_OR_RETURN(bool more, next_in(true));
    if (!more) return false;
    skip_whitespace();
    const size_t start = pos_;
    QV_TRY(read_string(name));
    // Every escape is longer than what it decodes to, so a name as long as
    // its text between the quotes had none.
    std::string_view raw = text_.substr(start + 1, pos_ - start - 2);
    try {
        // Unescaped names are kept as views into text_; decoded ones are copied into
        // escaped_names_ and viewed from there.
        if (raw.size() == name.size()) {
            open_.back().names.push_back(raw);
        } else {
            escaped_names_.push_back(name);
            open_.back().names.push_back(escaped_names_.back());
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // The caller reads the member's value next.
    QV_TRY(expect(':'));
    return true;
}

Result<bool> JsonReader::next_element() { return next_in(false); }

Status JsonReader::skip_value() {
    // Skipping ends when the stack is back at its starting depth; scratch receives string values
    // and member names that are thrown away.
    const size_t base = open_.size();
    std::string scratch;
    for (;;) {
        QV_ASSIGN_OR_RETURN(JsonKind kind, peek());
        switch (kind) {
            case JsonKind::Null: QV_TRY(read_null()); break;
            case JsonKind::Bool: QV_TRY(read_bool()); break;
            case JsonKind::Number: QV_TRY(read_number()); break;
            case JsonKind::String: QV_TRY(read_string(scratch)); break;
            case JsonKind::Object: QV_TRY(begin_object()); break;
            case JsonKind::Array: QV_TRY(begin_array()); break;
        }
        // Move to the next value to skip, closing containers on the way.
        for (;;) {
            // A scalar at the starting depth ends the skip at once; a container ends it when its
            // closing bracket pops it.
            if (open_.size() == base) return ok();
            bool more = false;
            if (open_.back().object) {
                QV_ASSIGN_OR_RETURN(more, next_member(scratch));
            } else {
                QV_ASSIGN_OR_RETURN(more, next_element());
            }
            // An entry follows, so the outer loop reads its value; false means that container
            // closed and the next level out is checked.
            if (more) break;
        }
    }
}

Status JsonReader::finish() {
    skip_whitespace();
    // Unclosed containers, or any bytes after the value other than whitespace, are InvalidJson.
    if (!open_.empty() || pos_ != text_.size()) return fail(Error::InvalidJson);
    return ok();
}

}  // namespace qv
