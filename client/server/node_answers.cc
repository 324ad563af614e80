#include "client/server/node_answers.h"

#include <mutex>

#include "node/runtime/node_runtime.h"

namespace qv {

std::optional<uint32_t> known_leader(const NodeRuntime& node) {
    const PaxosCore& core = *node.engine->core;
    if (core.leader_known) return core.leader;
    return node.frame_leader;
}

std::optional<LeaderAddress> not_leader_target_locked(const NodeRuntime& node) {
    std::optional<uint32_t> leader = known_leader(node);
    if (!leader || *leader == node.settings.node_id) return std::nullopt;
    for (const TransportMember& member : node.transport.members)
        if (member.node_id == *leader) return LeaderAddress{member.node_id, member.host, member.port};
    return std::nullopt;
}

std::optional<LeaderAddress> NodeLeaderLookup::not_leader_target() {
    std::lock_guard lock(node_.mutex);
    return not_leader_target_locked(node_);
}

LastSqlError capture_sql_message(const NodeRuntime& node) {
    // A write running outside the node mutex owns the connection and its
    // saved error until it is proposed or dropped; an image job owns the
    // connection, which is refused to everybody else meanwhile.
    const SqlState& sql = node.engine->sql;
    const Result<sqlite3*> connection = sql.write_connection();
    if (node.engine->write_executing || !connection) return sql_message_for_answer({}, std::nullopt);
    std::optional<std::string_view> current;
    if (*connection != nullptr) current = sqlite3_errmsg(*connection);
    return sql_message_for_answer(sql.last_sql_error, current);
}

Status write_node_not_leader_answer(NodeRuntime& node, AnswerWriter& writer) {
    NodeLeaderLookup leaders(node);
    return write_not_leader_answer(writer, leaders.not_leader_target());
}

Status write_node_error(NodeRuntime& node, Error error, const LastSqlError& sql_message, AnswerWriter& writer) {
    NodeLeaderLookup leaders(node);
    return write_error_for_code(writer, error, sql_message, leaders);
}

}  // namespace qv
