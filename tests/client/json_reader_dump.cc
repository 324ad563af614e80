// Reads JSON texts from standard input, each a u32 little-endian length and
// its bytes, and writes one line per text: its canonical form as JsonReader
// reads it, or "error". test_json_differential.py compares these lines with
// what Python's json module reads from the same texts.
//
// Canonical form: null, true, false; n:<number text>; s:<hex of the bytes>;
// [a,b]; {s:<hex>=value,...} with members in text order.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "util/json_reader.h"

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

qv::Result<std::string> canonical(std::string_view text) {
    qv::JsonReader reader(text);
    std::string out;
    std::string scratch;
    std::vector<bool> open;  // true: object
    for (bool first_value = true;; first_value = false) {
        if (!first_value) {
            // Find the next value to read, closing containers on the way.
            for (;;) {
                if (open.empty()) {
                    QV_TRY(reader.finish());
                    return out;
                }
                bool more = false;
                bool fresh = out.back() == '{' || out.back() == '[';
                if (open.back()) {
                    QV_ASSIGN_OR_RETURN(more, reader.next_member(scratch));
                } else {
                    QV_ASSIGN_OR_RETURN(more, reader.next_element());
                }
                if (!more) {
                    out += open.back() ? "}" : "]";
                    open.pop_back();
                    continue;
                }
                if (!fresh) out += ",";
                if (open.back()) out += "s:" + hex(scratch) + "=";
                break;
            }
        }
        QV_ASSIGN_OR_RETURN(qv::JsonKind kind, reader.peek());
        switch (kind) {
            case qv::JsonKind::Null: QV_TRY(reader.read_null()); out += "null"; break;
            case qv::JsonKind::Bool: {
                QV_ASSIGN_OR_RETURN(bool b, reader.read_bool());
                out += b ? "true" : "false";
                break;
            }
            case qv::JsonKind::Number: {
                QV_ASSIGN_OR_RETURN(std::string_view n, reader.read_number());
                out += "n:";
                out += n;
                break;
            }
            case qv::JsonKind::String:
                QV_TRY(reader.read_string(scratch));
                out += "s:" + hex(scratch);
                break;
            case qv::JsonKind::Object: QV_TRY(reader.begin_object()); out += "{"; open.push_back(true); break;
            case qv::JsonKind::Array: QV_TRY(reader.begin_array()); out += "["; open.push_back(false); break;
        }
        if (open.empty()) {
            QV_TRY(reader.finish());
            return out;
        }
    }
}

}  // namespace

int main() {
    for (;;) {
        unsigned char header[4];
        if (std::fread(header, 1, 4, stdin) != 4) return 0;
        uint32_t length = uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
                          uint32_t(header[3]) << 24;
        std::string text(length, '\0');
        if (length != 0 && std::fread(text.data(), 1, length, stdin) != length) return 1;
        qv::Result<std::string> line = canonical(text);
        std::string out = line ? *line : "error";
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
}
