// Folding the write-ahead log into current.db and emptying it, so that the
// database file alone holds every committed transaction.
#pragma once

#include <sqlite3.h>

#include "util/result.h"

namespace qv {

// A checkpoint in TRUNCATE mode of the connection's main database: SqliteBusy
// when a reader or writer holds the log, the other mapped SQLite errors
// otherwise.
Status checkpoint_wal_truncate(sqlite3* connection);

}  // namespace qv
