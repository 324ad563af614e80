// The node's self-description (op "status"), its member list (op "members")
// and its known leader (op "leader"). Values are read under the node mutex
// and written after it is released; keys come in a fixed order that clients
// rely on. Under the mutex status touches no SQLite but a pooled read
// connection already open (see write_status_answer).
#pragma once

#include "client/server/answer_writer.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

Status write_status_answer(NodeRuntime& node, AnswerWriter& writer);
Status write_members_answer(NodeRuntime& node, AnswerWriter& writer);
Status write_leader_answer(NodeRuntime& node, AnswerWriter& writer);

// Node mutex held: the name of the membership phase ("idle", "proposed",
// ...), or the error of reading PENDING-OP. Shared with op "membership".
Result<std::string_view> membership_phase_name(NodeRuntime& node);
// Node mutex held: whether more than half of the voters are reachable.
bool quorum_available(NodeRuntime& node);
// Node mutex held: "not-applicable", "transferring", ... of a state install.
std::string_view installation_state_name(NodeRuntime& node);

}  // namespace qv
