// The one path of every client write on the leader: the node mutex, the
// first-in-first-out write gate, the leader checks, the wait for the slots
// the leader inherited, the engine's replicated write and the wait for its
// slot. One client write runs between the gate and its answer at a time.
#pragma once

#include <functional>

#include "client/server/answer_writer.h"
#include "client/server/answers.h"
#include "engine/engine.h"
#include "engine/sql/last_sql_error.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// What a client write did; `replayed` outcomes proposed nothing.
using ClientWriteWork = std::function<Result<ExecAnswer>(Engine&)>;

// A failed client write: the error and the SQL message captured under the
// node mutex when it was raised.
struct ClientWriteFailure {
    Error error = Error::None;
    LastSqlError sql_message;
};

// Runs `work` on the leader. The node mutex is taken here and released
// before the result returns; the answer is written by the caller.
std::expected<ExecAnswer, ClientWriteFailure> run_client_write(NodeRuntime& node, const ClientWriteWork& work);

// The failure's answer, written without the node mutex.
Status write_client_write_failure(NodeRuntime& node, const ClientWriteFailure& failure, AnswerWriter& writer);

// Creates the meta tables through the client write path when they are
// missing. True: proceed; false: the answer is written.
Result<bool> ensure_meta_schema(NodeRuntime& node, AnswerWriter& writer);

}  // namespace qv
