// A short-lived SQLite connection on current.db for the maintenance
// operations that need the image while the write connection is closed.
#pragma once

#include "engine/engine.h"
#include "engine/sql/sqlite_connection.h"
#include "util/result.h"

namespace qv {

// NoDatabaseImage when current.db does not exist in the data directory;
// otherwise a connection of its own, whose mmap size read back becomes the
// engine's effective one. The caller closes it by dropping it.
Result<SqliteConnection> open_image_connection(Engine& engine);

}  // namespace qv
