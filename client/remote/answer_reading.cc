/*
 * Client-side helpers over JsonReader: they walk the members of one answer object through a
 * callback, convert number values exactly after checking their kind, and trim a node's refusal
 * into a ServerError.
 */
#include "client/remote/answer_reading.h"

#include "util/json_number.h"
#include "util/utf8_prefix.h"

namespace qv {

ServerError make_server_error(std::string_view code, const std::optional<std::string>& message) {
    // With no message, the code is used as the message text as well, so code "sql" alone gives
    // message "sql".
    std::string_view text = message ? std::string_view(*message) : code;
    // Each string is cut to the byte length utf8_prefix_length allows under 64 or 256.
    return ServerError{.code = std::string(code.substr(0, utf8_prefix_length(code, kServerCodeMax))),
                       .message = std::string(text.substr(0, utf8_prefix_length(text, kServerMessageMax)))};
}

Status read_answer_members(std::string_view text, const AnswerMember& member) {
    JsonReader reader(text);
    QV_TRY(reader.begin_object());
    std::string name;
    for (;;) {
        QV_ASSIGN_OR_RETURN(bool more, reader.next_member(name));
        if (!more) break;
        // The callback's first failure ends the walk at once; finish decides the result only after
        // the last member.
        QV_TRY(member(name, reader));
    }
    return reader.finish();
}

Result<int64_t> read_json_i64(JsonReader& reader) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    // The kind is checked first, so a quoted number such as "5" is InvalidResponse rather than a
    // conversion error.
    if (kind != JsonKind::Number) return fail(Error::InvalidResponse);
    QV_ASSIGN_OR_RETURN(std::string_view number, reader.read_number());
    return json_number_to_i64(number);
}

Result<uint64_t> read_json_u64(JsonReader& reader) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Number) return fail(Error::InvalidResponse);
    QV_ASSIGN_OR_RETURN(std::string_view number, reader.read_number());
    return json_number_to_u64(number);
}

}  // namespace qv
