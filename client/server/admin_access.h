// Ops for administrators only. The ones that change who belongs to the
// cluster ("replace-voter", "issue-enrollment-token") need mutual TLS, an
// administrator certificate and a name on this node's allow-list. "stop" and
// "expire-sessions" need the same over TLS, where any certificate of the
// cluster's CA (an application's too) reaches the node; over the development
// secret every client already holds the cluster's secret.
#pragma once

#include "client/server/answer_writer.h"
#include "node/config/client_identity.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// True: the client may proceed; false: the refusal is written.
Result<bool> check_admin_access(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer);

// As check_admin_access on a TLS node; a node without TLS lets every client
// through.
Result<bool> check_admin_over_tls(const NodeRuntime& node, const ClientIdentity& identity, AnswerWriter& writer);

}  // namespace qv
