// Syncing and sizing current.db. While the write connection is open this goes
// through SQLite's own file handle: closing a second descriptor of the same
// file would drop every POSIX lock SQLite holds on it, and another process
// could then change the database under the engine.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// Makes current.db and its directory entry durable and returns its size in
// bytes. Without the write connection the file is opened through the
// engine's file layer.
// NoDatabaseImage when current.db does not exist.
Result<uint64_t> sync_current_db(Engine& engine);

}  // namespace qv
