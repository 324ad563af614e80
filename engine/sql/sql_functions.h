// The system's SQL functions, registered on every connection it opens:
// rrf, dbsf, stddev_samp, qavel_vec_distance_cosine, qavel_search_debug, and
// random and randomblob in place of SQLite's own.
#pragma once

#include <sqlite3.h>

#include "util/result.h"

namespace qv {

// Registers every function on `connection`; SqliteError when SQLite refuses one.
Status register_sql_functions(sqlite3* connection);

}  // namespace qv
