/*
 * A WAL hook that stores the frame count SQLite reports after each commit into the caller's
 * counter.
 */
#include "engine/sql/wal_frame_hook.h"

namespace qv {
namespace {

int record_wal_frames(void* counter, sqlite3*, const char*, int frames) {
    *static_cast<uint32_t*>(counter) = static_cast<uint32_t>(frames);
    return SQLITE_OK;
}

}  // namespace

void* install_wal_frame_hook(sqlite3* connection, uint32_t* counter) {
    return sqlite3_wal_hook(connection, record_wal_frames, counter);
}

}  // namespace qv
