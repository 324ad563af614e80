// dispatch_client_request: one request text in, one answer out. Parses the
// request, routes it by "op" in a fixed order and answers "status",
// "members", "leader" and "stop" itself. Over TLS, "stop" and
// "expire-sessions" are for allowed administrators only (admin_access.h).
#pragma once

#include <string_view>

#include "client/server/answer_writer.h"
#include "node/config/client_identity.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Writes exactly one answer, or returns an error (nothing finished), which
// the request loop answers as "internal" with the error's name.
Status dispatch_client_request(NodeRuntime& node, std::string_view text, const ClientIdentity& identity,
                               AnswerWriter& writer);

}  // namespace qv
