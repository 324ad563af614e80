// Reading the node's JSON answers on the client side: a walk over the
// members of one answer object, exact numbers, and the node's refusal kept
// with the call that got it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kServerCodeMax = 64;
inline constexpr size_t kServerMessageMax = 256;

// The "error" code and "message" of an answer that was turned into
// ServerRejected. Each call keeps its own, so a thread never reports the
// refusal another thread received.
struct ServerError {
    std::string code;
    std::string message;
};

// The code cut to 64 bytes, the message to 256 (the code again without a
// message string).
ServerError make_server_error(std::string_view code, const std::optional<std::string>& message);

// Walks the members of an answer that must be exactly one JSON object:
// `member` reads or skips the value of each. Any failure (InvalidJson, or the
// callback's) makes the answer unreadable.
using AnswerMember = std::function<Status(const std::string& name, JsonReader& reader)>;
Status read_answer_members(std::string_view text, const AnswerMember& member);

// Exact conversions of a member value that must be a JSON number.
Result<int64_t> read_json_i64(JsonReader& reader);
Result<uint64_t> read_json_u64(JsonReader& reader);

}  // namespace qv
