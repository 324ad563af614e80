// The op "issue-enrollment-token": an administrator asks the enrollment
// issuer for a one-time token that lets one configured peer obtain its node
// certificate. Only the token's digest is stored; the token is answered once.
#pragma once

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "node/config/client_identity.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// The node mutex is taken to read the transport configuration, the
// revocation list and the engine's ids; the token file is written without it.
Status handle_issue_enrollment_token(NodeRuntime& node, const ClientRequest& request, const ClientIdentity& identity,
                                     AnswerWriter& writer);

}  // namespace qv
