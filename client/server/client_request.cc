/*
 * Parses one request object into a ClientRequest by looking up each member name in a fixed table
 * that pairs it with a reader function; values of unlisted names are skipped. A shared walker
 * checks that the top-level value is an object and that nothing follows it. request_op_is uses the
 * same walker but keeps only "op". Allocation failure becomes OutOfMemory, or false for
 * request_op_is.
 */
#include "client/server/client_request.h"

#include "client/server/wire_members.h"
#include "util/json_reader.h"

namespace qv {
namespace {

using MemberRead = Status (*)(JsonReader&, ClientRequest&);

// Each template binds a ClientRequest member pointer at compile time, so every table entry is a
// plain function matching MemberRead. For example, read_u64_member<&ClientRequest::session> fills
// request.session.
template <auto Member>
Status read_string_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_string(reader, request.*Member);
}
template <auto Member>
Status read_u64_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_u64(reader, request.*Member);
}
template <auto Member>
Status read_u32_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_u32(reader, request.*Member);
}
template <auto Member>
Status read_f64_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_f64(reader, request.*Member);
}

// "op" may be absent but not null.
Status read_op(JsonReader& reader, std::string& op) {
    // Peeking first makes a null "op" fail here instead of being taken as absent, as the optional
    // readers take null.
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::String) return fail(Error::MalformedRequest);
    return reader.read_string(op);
}

Status read_op_member(JsonReader& reader, ClientRequest& request) { return read_op(reader, request.op); }

// The SQL is handed on as a zero-terminated string: cut at a NUL byte it
// would run another statement than the one sent.
Status read_sql_member(JsonReader& reader, ClientRequest& request) {
    QV_TRY(read_optional_string(reader, request.sql));
    // Checked after the whole string is read, so any embedded NUL fails the request instead of
    // keeping the part before it.
    if (request.sql && request.sql->find('\0') != std::string::npos) return fail(Error::MalformedRequest);
    return ok();
}

Status read_leader_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_bool(reader, request.leader);
}
Status read_metadata_columns_member(JsonReader& reader, ClientRequest& request) {
    return read_optional_string_array(reader, request.metadata_columns);
}
Status read_params_member(JsonReader& reader, ClientRequest& request) {
    return parse_params(reader, request.params);
}
Status read_param_batch_member(JsonReader& reader, ClientRequest& request) {
    return parse_param_batch(reader, request.param_batch);
}

struct MemberEntry {
    std::string_view name;
    MemberRead read;
};

// Every listed name has one reader; a name not in the table is skipped by the parse callback, not
// refused.
constexpr MemberEntry kMembers[] = {
    {"op", read_op_member},
    {"sql", read_sql_member},
    {"session", read_u64_member<&ClientRequest::session>},
    {"sequence", read_u64_member<&ClientRequest::sequence>},
    {"level", read_string_member<&ClientRequest::level>},
    {"applied", read_u64_member<&ClientRequest::applied>},
    {"timeout_ms", read_u64_member<&ClientRequest::timeout_ms>},
    {"leader", read_leader_member},
    {"delay_ms", read_u64_member<&ClientRequest::delay_ms>},
    {"freshness_ms", read_u64_member<&ClientRequest::freshness_ms>},
    {"retain", read_u64_member<&ClientRequest::retain>},
    {"name", read_string_member<&ClientRequest::name>},
    {"node_id", read_u32_member<&ClientRequest::node_id>},
    {"ttl_seconds", read_u64_member<&ClientRequest::ttl_seconds>},
    {"operation", read_u64_member<&ClientRequest::operation>},
    {"expected_config", read_u64_member<&ClientRequest::expected_config>},
    {"old_node", read_u32_member<&ClientRequest::old_node>},
    {"new_node", read_u32_member<&ClientRequest::new_node>},
    {"endpoint", read_string_member<&ClientRequest::endpoint>},
    {"fts_table", read_string_member<&ClientRequest::fts_table>},
    {"vec_table", read_string_member<&ClientRequest::vec_table>},
    {"text", read_string_member<&ClientRequest::text>},
    {"embedding", read_string_member<&ClientRequest::embedding>},
    {"k", read_u32_member<&ClientRequest::k>},
    {"candidate_count", read_u32_member<&ClientRequest::candidate_count>},
    {"fusion", read_string_member<&ClientRequest::fusion>},
    {"text_weight", read_f64_member<&ClientRequest::text_weight>},
    {"vector_weight", read_f64_member<&ClientRequest::vector_weight>},
    {"metadata_table", read_string_member<&ClientRequest::metadata_table>},
    {"metadata_id_column", read_string_member<&ClientRequest::metadata_id_column>},
    {"metadata_columns", read_metadata_columns_member},
    {"format", read_string_member<&ClientRequest::format>},
    {"params", read_params_member},
    {"param_batch", read_param_batch_member},
};

// nullptr for an unlisted name tells the parse callback to skip that value.
MemberRead find_member(std::string_view name) {
    for (const MemberEntry& entry : kMembers) {
        if (entry.name == name) return entry.read;
    }
    return nullptr;
}

// Walks the one object of `text`, giving each member to `on_member` (which
// reads or skips its value), then checks that nothing follows.
template <class OnMember>
Status read_request_object(std::string_view text, OnMember on_member) {
    JsonReader reader(text);
    QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
    if (kind != JsonKind::Object) return fail(Error::MalformedRequest);
    QV_TRY(reader.begin_object());
    std::string name;
    for (;;) {
        // next_member gives false when the object closes. A failure from it or from a member's
        // reader ends the walk at once.
        QV_ASSIGN_OR_RETURN(bool more, reader.next_member(name));
        if (!more) break;
        QV_TRY(on_member(reader, name));
    }
    // finish is the step that refuses anything but whitespace after the object.
    return reader.finish();
}

}  // namespace

Result<ClientRequest> parse_client_request(std::string_view text) {
    ClientRequest request;
    // Only bad_alloc is caught here; the readers report every other failure as a Status, which
    // QV_TRY returns as the parse's failure.
    try {
        QV_TRY(read_request_object(text, [&](JsonReader& reader, const std::string& name) -> Status {
            MemberRead read = find_member(name);
            if (read == nullptr) return reader.skip_value();
            return read(reader, request);
        }));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return request;
}

bool request_op_is(std::string_view text, std::string_view name) {
    std::string op;
    try {
        Status read = read_request_object(text, [&](JsonReader& reader, const std::string& member) -> Status {
            if (member == "op") return read_op(reader, op);
            return reader.skip_value();
        });
        // A request that fails to read gives false even if its "op" matched before the failure.
        // Otherwise the last "op" read is compared, and an absent "op" compares as "".
        return read && op == name;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace qv
