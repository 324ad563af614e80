/*
 * Builds the JSON text of "query" and "search" requests and runs each one on a single leased slot,
 * then parses the typed-v1 answer into a value table. The read level decides three things: the
 * slot mode, whether redirects are followed, and the "level" member of the request. Every request
 * text ends with append_level, which closes the object. The slot is released before the answer is
 * parsed.
 */
#include "client/remote/remote_read.h"

#include <cstring>

#include "client/remote/typed_answer.h"
#include "client/remote/typed_params.h"
#include "util/base64.h"
#include "util/json_string.h"

namespace qv {
namespace {

std::string_view level_name(ReadLevel level) {
    switch (level) {
        case ReadLevel::any: return "any";
        case ReadLevel::leader: return "leader";
        case ReadLevel::linearizable: return "linearizable";
    }
    // A value outside the enum is sent as "linearizable".
    return "linearizable";
}

// Level "any" reads from the read slots only and stays on the node it
// reached; the others may fall back to the primary and follow the leader.
SlotMode slot_mode(ReadLevel level) {
    return level == ReadLevel::any ? SlotMode::read : SlotMode::read_then_primary;
}

bool follows_leader(ReadLevel level) { return level != ReadLevel::any; }

// This appends the closing brace, so it must be the last append. Example: leader with 250 gives
// ,"level":"leader","freshness_ms":250}. A freshness of 0 omits that member.
void append_level(std::string& out, ReadLevel level, uint64_t freshness_ms) {
    out.append(R"(,"level":")").append(level_name(level)).push_back('"');
    if (freshness_ms != 0) out.append(R"(,"freshness_ms":)").append(std::to_string(freshness_ms));
    out.push_back('}');
}

// A null text leaves the key out entirely.
void append_named_text(std::string& out, std::string_view key, const char* text) {
    if (text == nullptr) return;
    out.append(",\"").append(key).append("\":");
    append_json_string(out, text);
}

Result<ValueTable> run_read(RemotePool& pool, std::string_view request, ReadLevel level, ServerError& kept) {
    std::string answer;
    {
        QV_ASSIGN_OR_RETURN(RemoteSlot * slot, acquire_pool_slot(pool, slot_mode(level)));
        SlotLease lease(pool, *slot);
        QV_TRY(verify_slot_status(pool, *slot));
        QV_ASSIGN_OR_RETURN(answer, remote_roundtrip(*slot, request, follows_leader(level)));
    }
    // Only the parse fills kept. The slot errors above pass through unchanged.
    return parse_typed_query_answer(answer, kept);
}

}  // namespace

Result<std::string> query_request_text(std::string_view sql, std::span<const TypedValue> params, ReadLevel level,
                                       uint64_t freshness_ms) {
    std::string text = R"({"op":"query","sql":)";
    append_json_string(text, sql);
    text.append(R"(,"format":"typed-v1")");
    if (!params.empty()) {
        text.append(R"(,"params":)");
        // A parameter that cannot be written fails the call here, before any slot is taken.
        QV_TRY(write_typed_params(text, params));
    }
    append_level(text, level, freshness_ms);
    return text;
}

std::string search_request_text(const CSearchOptions& options, ReadLevel level, uint64_t freshness_ms) {
    std::string text = R"({"op":"search","format":"typed-v1")";
    append_named_text(text, "fts_table", options.fts_table);
    append_named_text(text, "vec_table", options.vec_table);
    if (options.text != nullptr) {
        text.append(R"(,"text":)");
        // The explicit length means the text needs no terminating NUL.
        append_json_string(text, std::string_view(options.text, options.text_length));
    }
    if (options.embedding != nullptr) {
        text.append(R"(,"embedding":")")
            .append(base64_encode({options.embedding, options.embedding_length}))
            .push_back('"');
    }
    text.append(R"(,"k":)").append(std::to_string(options.k));
    // Any fusion value other than Dbsf is sent as "rrf".
    text.append(options.fusion == uint32_t(Fusion::Dbsf) ? R"(,"fusion":"dbsf")" : R"(,"fusion":"rrf")");
    text.append(R"(,"text_weight":)");
    append_json_real(text, options.text_weight);
    text.append(R"(,"vector_weight":)");
    append_json_real(text, options.vector_weight);
    // candidate_count is sent only when its flag is nonzero, so a count of 0 can still be sent
    // explicitly.
    if (options.has_candidate_count != 0)
        text.append(R"(,"candidate_count":)").append(std::to_string(options.candidate_count));
    append_named_text(text, "metadata_table", options.metadata_table);
    append_named_text(text, "metadata_id_column", options.metadata_id_column);
    if (options.metadata_column_count > 0) {
        text.append(R"(,"metadata_columns":[)");
        for (uint64_t i = 0; i < options.metadata_column_count; i++) {
            if (i > 0) text.push_back(',');
            append_json_string(text, options.metadata_columns[i]);
        }
        text.push_back(']');
    }
    append_level(text, level, freshness_ms);
    return text;
}

Result<ValueTable> remote_query(RemotePool& pool, std::string_view sql, std::span<const TypedValue> params,
                                ReadLevel level, uint64_t freshness_ms, ServerError& kept) {
    QV_ASSIGN_OR_RETURN(std::string request, query_request_text(sql, params, level, freshness_ms));
    // The request text is complete before a slot is taken, so a build failure never occupies a
    // connection.
    return run_read(pool, request, level, kept);
}

Result<ValueTable> remote_search(RemotePool& pool, const CSearchOptions& options, ReadLevel level,
                                 uint64_t freshness_ms, ServerError& kept) {
    return run_read(pool, search_request_text(options, level, freshness_ms), level, kept);
}

Result<std::string> remote_status_text(RemotePool& pool) {
    // Status is served by a reader, or by the primary when every reader is busy, and no redirect
    // is followed.
    QV_ASSIGN_OR_RETURN(RemoteSlot * slot, acquire_pool_slot(pool, SlotMode::read_then_primary));
    SlotLease lease(pool, *slot);
    QV_TRY(verify_slot_status(pool, *slot));
    return remote_roundtrip(*slot, R"({"op":"status"})", false);
}

}  // namespace qv
