// The backup: a compacted copy of the database image written elsewhere by
// SQLite itself, readable by any SQLite without this system.
#pragma once

#include <string_view>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// Writes the image to `destination` with "vacuum into". StorageFailed, the
// pending rebuild's error, NoDatabaseImage, or the mapped SQLite error, whose
// message and extended code are kept in the engine's last SQL error (SQLite
// refuses an existing non-empty destination, for one). An empty destination,
// which SQLite would take as a throw-away temporary file, and ":memory:",
// which it would keep in memory, are SqliteError, and so is a destination in
// the engine's data directory or below it (links followed).
Status engine_backup(Engine& engine, std::string_view destination);

}  // namespace qv
