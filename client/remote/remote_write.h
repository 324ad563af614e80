// Remote writes: exactly once under the pool's server session. A write is
// resent unchanged (same session and sequence) until the node answers
// definitely or the operation budget is spent; then it is kept as the
// pending write, and nothing else is written until a resolve settles it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/remote/answer_reading.h"
#include "client/remote/remote_pool.h"
#include "engine/api/typed_value.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kWriteRetryPauseMs = 50;
inline constexpr size_t kMaxBatchRows = 1024;

struct WriteOutcome {
    int64_t changes = 0;
    std::optional<int64_t> last_insert_rowid;
    bool replayed = false;
};

// Each fails with ServerRejected and the node's code and message in `kept`;
// WritePending when a pending write exists or this write just became it;
// Closed, WriteQueueTimeout, FrameTooLarge (nothing sent), Timeout (no
// session), NonFiniteReal and the errors of the primary slot.
Result<WriteOutcome> remote_exec(RemotePool& pool, std::string_view sql, std::span<const TypedValue> params,
                                 ServerError& kept);
// EmptyBatch for no rows, TooManyStatements for more than 1024.
Result<WriteOutcome> remote_exec_batch_send(RemotePool& pool, std::string_view sql,
                                            std::span<const std::span<const TypedValue>> rows, ServerError& kept);
// Resends the pending write unchanged. NoPendingWrite without one;
// WritePending while its fate stays unknown; WriteUnresolved when the node
// can no longer tell (its session is gone): the write is dropped and its
// outcome unknown.
Result<WriteOutcome> remote_resolve_pending(RemotePool& pool, ServerError& kept);

}  // namespace qv
