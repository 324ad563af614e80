// Ops that neither write through the gate nor read SQL: "wait", "anchor",
// "integrity", "hash", "membership" and the test controls.
#pragma once

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

Status handle_wait(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);
Status handle_anchor(NodeRuntime& node, AnswerWriter& writer);
Status handle_integrity(NodeRuntime& node, AnswerWriter& writer);
Status handle_hash(NodeRuntime& node, AnswerWriter& writer);
// Returns the registry and PENDING-OP read errors (answered "internal").
Status handle_membership(NodeRuntime& node, AnswerWriter& writer);
Status handle_failpoint(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);
Status handle_test_vote_delay(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);

}  // namespace qv
