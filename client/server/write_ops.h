// The ops that change the database, each through the client write path:
// "exec", "session", "enable-search-feature" and "expire-sessions".
#pragma once

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Rows one "param_batch" may carry.
inline constexpr size_t kMaxParamBatchRows = 1024;

Status handle_exec(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);
Status handle_session(NodeRuntime& node, AnswerWriter& writer);
Status handle_enable_search_feature(NodeRuntime& node, AnswerWriter& writer);
Status handle_expire_sessions(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);

}  // namespace qv
