#include "client/remote/answer_reading.h"

#include "util/json_number.h"
#include "util/utf8_prefix.h"

namespace qv {

ServerError make_server_error(std::string_view code, const std::optional<std::string>& message) {
    std::string_view text = message ? std::string_view(*message) : code;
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
        QV_TRY(member(name, reader));
    }
    return reader.finish();
}

Result<AnswerHead> read_answer_head(std::string_view text) {
    AnswerHead head;
    auto read_string_or_skip = [](JsonReader& reader, std::optional<std::string>& out) -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (kind != JsonKind::String) return reader.skip_value();
        std::string value;
        QV_TRY(reader.read_string(value));
        out = std::move(value);
        return ok();
    };
    auto read_bool_or_skip = [](JsonReader& reader, bool& out) -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (kind != JsonKind::Bool) return reader.skip_value();
        QV_ASSIGN_OR_RETURN(out, reader.read_bool());
        return ok();
    };
    Status read = read_answer_members(text, [&](const std::string& name, JsonReader& reader) -> Status {
        if (name == "ok") {
            head.has_ok = true;
            return read_bool_or_skip(reader, head.ok);
        }
        if (name == "error") return read_string_or_skip(reader, head.error);
        if (name == "message") return read_string_or_skip(reader, head.message);
        if (name == "queued") return read_bool_or_skip(reader, head.queued);
        return reader.skip_value();
    });
    if (!read) return fail(Error::InvalidResponse);
    return head;
}

Result<int64_t> read_json_i64(JsonReader& reader) {
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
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
