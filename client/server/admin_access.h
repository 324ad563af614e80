// The ops that change who belongs to the cluster ("replace-voter",
// "issue-enrollment-token") are for administrators only: mutual TLS, an
// administrator certificate, and a name on this node's allow-list.
#pragma once

#include "client/server/answer_writer.h"
#include "node/client_identity.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// True: the client may proceed; false: the refusal is written.
Result<bool> check_admin_access(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer);

}  // namespace qv
