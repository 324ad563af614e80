// The backup: a compacted copy of the database image written elsewhere by
// SQLite itself, readable by any SQLite without this system.
#pragma once

#include <sqlite3.h>

#include <functional>
#include <string_view>

#include "engine/engine.h"
#include "engine/sql/last_sql_error.h"
#include "util/result.h"

namespace qv {

// Writes the image to `destination` with "vacuum into". StorageFailed, the
// pending rebuild's error, WriteInFlight while an image job owns the image,
// NoDatabaseImage, or the mapped SQLite error, whose
// message and extended code are kept in the engine's last SQL error (SQLite
// refuses an existing non-empty destination, for one). An empty destination,
// which SQLite would take as a throw-away temporary file, and ":memory:",
// which it would keep in memory, are SqliteError, and so is a destination in
// the engine's data directory or below it (links followed).
Status engine_backup(Engine& engine, std::string_view destination);

// The node's own copies beside current.db, which the check above refuses:
// `name` must be ".remote-backup-<1 to 16 lower-case hex>.db" (a streamed
// backup) or ".content-hash-<decimal node id>.db" (a content hash); any other
// name is SqliteError. The copy is written with "vacuum into" on
// `connection`, a connection on the image at `image_path` kept for the copy
// alone (read-only will do), outside any transaction, whose authorizer lets
// the copy attach its destination; the copy goes under that name in the
// folder of `image_path`, replacing nothing (SQLite refuses a non-empty
// file). `snapshot_fixed` is called exactly once: as soon as the copy's read
// transaction has begun, or as the call ends when it never began. The copy
// holds the database as it stood then, whatever commits after, so a caller
// holding what keeps the image still may let it go there. The SQL engine's
// failure is the mapped error, with its message in `error`.
Status vacuum_into_scratch(sqlite3* connection, std::string_view image_path, std::string_view name,
                           LastSqlError& error, const std::function<void()>& snapshot_fixed);

// Whether `name` is one of those two scratch names.
bool is_backup_scratch_name(std::string_view name);

}  // namespace qv
