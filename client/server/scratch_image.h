// A compacted copy of the database written beside current.db under one of
// the node's scratch names, measured and hashed: the image a backup streams
// and the one op "hash" digests. It is deleted when its op ends.
//
// The copy runs on a connection leased from the engine's read pool, like a
// read, so that whatever waits for running reads waits for it too; its
// snapshot is fixed while the caller still holds the node mutex, and the
// copy and the hash run without it. A connection is never opened under
// that mutex (see engine/sql/read_pool.h).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/sql/last_sql_error.h"
#include "node/runtime/node_runtime.h"
#include "platform/fs.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kScratchHashBlock = 64 * 1024;

struct ScratchImage {
    platform::Fs* fs = nullptr;
    platform::Dir dir;
    std::string name;
    platform::File file;
    uint64_t size = 0;
    Digest digest{};
};

// Runs `open` with the engine let go (the node mutex left), then takes the
// engine back. A failure (the node went down, the wait's budget is spent)
// ends the attempt with that error, the engine held again.
using EngineAside = std::function<Status(const std::function<void()>& open)>;

// The aside of an op that holds the node mutex in `lock`, its step named in
// `step`: both are left while `open` runs and taken back after, the step
// as `step_name`. Unavailable once the node is down, WriteInFlight once the
// op has waited its budget since tick `t0`.
EngineAside node_mutex_aside(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, std::optional<HoldStep>& step,
                             const char* step_name, uint64_t t0);

// Called with the engine held (the node mutex): StorageFailed on a failed
// engine, the error of a pending rebuild, WriteInFlight while the image may
// hold a write not decided yet or an image job owns it. Otherwise deletes
// any file of that name, leases a connection (WriteInFlight while reads are
// held back, NoDatabaseImage without current.db) and begins the copy on it.
// When no connection is idle, one is opened through `aside` and the checks
// are made again. `let_go` is called exactly once, as soon as the copy's
// snapshot is fixed or the attempt has failed; the caller lets the engine go
// there and must not touch it again before this returns. The copy is then
// written, opened and hashed once through. On failure nothing of the name is
// left, with the SQL engine's message in `error`.
Result<ScratchImage> make_scratch_image(Engine& engine, std::string_view name, LastSqlError& error,
                                        const std::function<void()>& let_go, const EngineAside& aside);

// Closes the image and deletes it.
void discard_scratch_image(ScratchImage& image);

}  // namespace qv
