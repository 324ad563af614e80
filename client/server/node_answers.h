// The answers that read the node: the leader a not-leader answer names, the
// SQL message of a failure, and the error table with both.
#pragma once

#include <cstdint>
#include <optional>

#include "client/server/answers.h"
#include "engine/sql/last_sql_error.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Node mutex held: the consensus core's leader, else the member that last
// streamed a slot or announced a commit to this node, else none.
std::optional<uint32_t> known_leader(const NodeRuntime& node);

// Node mutex held: the known leader's address when it is another member
// listed in the transport configuration.
std::optional<LeaderAddress> not_leader_target_locked(const NodeRuntime& node);

// Takes the node mutex for each lookup: callers must not hold it.
class NodeLeaderLookup final : public LeaderLookup {
public:
    explicit NodeLeaderLookup(NodeRuntime& node) : node_(node) {}
    std::optional<LeaderAddress> not_leader_target() override;

private:
    NodeRuntime& node_;
};

// Node mutex held: the SQL message of the failure just raised, copied now so
// that the answer written after the mutex is released carries this request's
// own message.
LastSqlError capture_sql_message(const NodeRuntime& node);

// The not-leader answer; takes the node mutex.
Status write_node_not_leader_answer(NodeRuntime& node, AnswerWriter& writer);

// write_error_for_code with the node's leader lookup; the mutex must not be
// held. `sql_message` is the one captured when the error was raised.
Status write_node_error(NodeRuntime& node, Error error, const LastSqlError& sql_message, AnswerWriter& writer);

}  // namespace qv
