// The lines a crash-test child sends its parent over a pipe, one write() per
// line so that a kill never leaves half a line behind:
//   "R"                           the directory is open
//   "S <session>"                 a session was opened
//   "A <kind> <session> <seq> <key>..."  a write is about to be sent
//   "K"                           the last announced write returned success
//   "E <text>"                    the child met a failure and stops
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

enum class WriteKind : char { Plain = 'p', Idempotent = 'i', Batch = 'b', Live = 'l' };

struct AckLine {
    char tag = 0;  // 'R', 'S', 'A', 'K' or 'E'
    WriteKind kind = WriteKind::Plain;
    uint64_t session = 0;
    uint64_t sequence = 0;
    std::vector<int64_t> keys;
    std::string text;
};

inline std::string encode_attempt(WriteKind kind, uint64_t session, uint64_t sequence,
                                  const std::vector<int64_t>& keys) {
    std::string line = "A ";
    line += char(kind);
    line += " " + std::to_string(session) + " " + std::to_string(sequence);
    for (int64_t k : keys) line += " " + std::to_string(k);
    return line + "\n";
}

inline std::string encode_session(uint64_t session) { return "S " + std::to_string(session) + "\n"; }

inline std::string encode_failure(std::string_view text) {
    std::string line = "E ";
    for (char c : text) line += c == '\n' ? ' ' : c;
    return line + "\n";
}

namespace ack_detail {
template <typename T>
bool next_number(std::string_view& rest, T& out) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), out);
    if (ec != std::errc() || end == rest.data()) return false;
    rest.remove_prefix(size_t(end - rest.data()));
    return true;
}
}  // namespace ack_detail

// One line without its line end; nullopt for anything malformed.
inline std::optional<AckLine> decode_ack_line(std::string_view line) {
    if (line.empty()) return std::nullopt;
    AckLine out;
    out.tag = line.front();
    std::string_view rest = line.substr(1);
    switch (out.tag) {
        case 'R':
        case 'K': return rest.empty() ? std::optional(out) : std::nullopt;
        case 'E': out.text = std::string(rest.substr(rest.empty() ? 0 : 1)); return out;
        case 'S':
            if (!ack_detail::next_number(rest, out.session) || !rest.empty()) return std::nullopt;
            return out;
        case 'A': {
            if (rest.size() < 2 || rest[0] != ' ') return std::nullopt;
            char kind = rest[1];
            if (kind != 'p' && kind != 'i' && kind != 'b' && kind != 'l') return std::nullopt;
            out.kind = WriteKind(kind);
            rest.remove_prefix(2);
            if (!ack_detail::next_number(rest, out.session) || !ack_detail::next_number(rest, out.sequence))
                return std::nullopt;
            int64_t key = 0;
            while (ack_detail::next_number(rest, key)) out.keys.push_back(key);
            if (!rest.empty() || out.keys.empty()) return std::nullopt;
            return out;
        }
        default: return std::nullopt;
    }
}

}  // namespace qv::test
