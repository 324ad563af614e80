// ClientRequest: one parsed JSON request of a client. Every member is
// optional; a member given as JSON null is a member not given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/server/client_op.h"
#include "client/server/typed_v1.h"
#include "util/result.h"

namespace qv {

struct ClientRequest {
    std::string op;  // absent reads as ""
    std::optional<std::string> sql;
    std::optional<uint64_t> session;
    std::optional<uint64_t> sequence;
    std::optional<std::string> level;
    std::optional<uint64_t> applied;
    std::optional<uint64_t> timeout_ms;
    std::optional<bool> leader;
    std::optional<uint64_t> delay_ms;
    std::optional<uint64_t> freshness_ms;
    std::optional<uint64_t> retain;
    std::optional<std::string> name;
    std::optional<uint32_t> node_id;
    std::optional<uint64_t> ttl_seconds;
    std::optional<uint64_t> operation;
    std::optional<uint64_t> expected_config;
    std::optional<uint32_t> old_node;
    std::optional<uint32_t> new_node;
    std::optional<std::string> endpoint;
    std::optional<std::string> fts_table;
    std::optional<std::string> vec_table;
    std::optional<std::string> text;
    std::optional<std::string> embedding;
    std::optional<uint32_t> k;
    std::optional<uint32_t> candidate_count;
    std::optional<std::string> fusion;
    std::optional<double> text_weight;
    std::optional<double> vector_weight;
    std::optional<std::string> metadata_table;
    std::optional<std::string> metadata_id_column;
    std::optional<std::vector<std::string>> metadata_columns;
    std::optional<std::string> format;
    std::optional<WireTypedValues> params;
    std::optional<std::vector<WireTypedValues>> param_batch;

    ClientOp client_op() const { return client_op_from_name(op); }
};

// Reads the whole text as one JSON object into a ClientRequest. Whitespace
// may surround the object and nothing else may follow it; members the record
// does not list are skipped whatever their value; a member name twice in one
// object, a value of the wrong type, a number out of its member's range, a
// null "op" and SQL text holding a NUL byte are failures. The dispatcher
// answers every failure alike ("malformed request").
Result<ClientRequest> parse_client_request(std::string_view text);

// Whether the request reads, by the same rules, and its "op" is `name`; the
// other members are only skipped. A request that does not read is another op.
bool request_op_is(std::string_view text, std::string_view name);

}  // namespace qv
