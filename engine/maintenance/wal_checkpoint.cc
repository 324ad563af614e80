/*
 * Runs a TRUNCATE checkpoint on the connection's main database and maps SQLite's result.
 */
#include "engine/maintenance/wal_checkpoint.h"

#include "engine/sql/sqlite_result.h"

namespace qv {

Status checkpoint_wal_truncate(sqlite3* connection) {
    return sqlite_result(sqlite3_wal_checkpoint_v2(connection, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
}

}  // namespace qv
