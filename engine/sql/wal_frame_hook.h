// The WAL hook of the write connection: after each commit SQLite reports the
// number of frames in the WAL, which tells the capture where the committed
// transaction ends.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace qv {

// Installs the hook with `counter` as its user data and returns the user data
// of the hook it replaced (null when there was none).
void* install_wal_frame_hook(sqlite3* connection, uint32_t* counter);

}  // namespace qv
