// Reads at three consistency levels: "any" reads the local image (with a
// freshness bound when asked), "leader" reads on the leader once it has
// applied what it inherited, "linearizable" (the default) also confirms the
// leader's ballot with a read fence first. A read never sees a write that
// is not decided yet. The checks and the read's snapshot are taken under the
// node mutex, the checks again after each wait that let it go, so that what
// the level promises still holds when the snapshot is fixed; the statement
// then runs without the mutex, on a connection of the engine's read pool.
#pragma once

#include <span>
#include <string_view>

#include "client/server/answer_writer.h"
#include "client/server/client_request.h"
#include "engine/api/typed_value.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// SQL a query may carry.
inline constexpr size_t kMaxQuerySqlBytes = 1'048'576;

Status handle_query(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);
Status handle_search(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer);

// Writes exactly one answer: the rows, or the reason the level refused.
Status serve_read_query(NodeRuntime& node, const ClientRequest& request, std::string_view sql,
                        std::span<const TypedValue> parameters, AnswerWriter& writer);

}  // namespace qv
