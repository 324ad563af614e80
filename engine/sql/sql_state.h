// The SQL side of an engine: its write connection on current.db and what the
// capture of writes from the WAL needs beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "engine/consensus/ids.h"
#include "engine/sql/last_sql_error.h"
#include "engine/sql/read_pool.h"
#include "engine/sql/sqlite_connection.h"
#include "engine/sql/statement_cache.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// How a close treats the WAL. A WAL that may hold a transaction the log
// never decided must not be folded into current.db, or the image would keep
// a write the group never agreed on.
enum class WalOnClose : uint8_t {
    checkpoint,  // SQLite's default: fold the WAL into the database
    keep,        // leave the WAL as it is for the next open to sort out
};

// The image's search feature level as read after a write (its batch id;
// zeros before any write), so that status can report it without opening a
// connection.
struct SearchFeatureSeen {
    BatchId after_write{};
    int64_t version = 0;
    bool present = false;
};

struct PreparedWriteConnection;

// The authorizer and the WAL hook hold pointers into this record, so it never
// moves.
struct SqlState {
    SqlState() = default;
    SqlState(const SqlState&) = delete;
    SqlState& operator=(const SqlState&) = delete;
    ~SqlState() { release_wal_file(); }

private:
    friend void adopt_write_connection(SqlState& sql, PreparedWriteConnection prepared);
    friend void close_write_connection(SqlState& sql, WalOnClose wal);
    SqliteConnection connection_;  // the only connection that writes current.db
    // Who may use current.db through SQLite: anybody while empty. While an
    // image job owns the image without the node mutex (Engine::image_busy),
    // the write connection and every new connection on current.db go to
    // the job's thread alone. The engine knows no threads otherwise, so the
    // job names its thread once it runs there (own_image); before that the
    // default id, which is no thread's, keeps everybody out.
    std::optional<std::thread::id> image_owner_;

public:
    // Kept on the write connection (declared after it, so they are finalized
    // before it closes) and emptied whenever it closes or opens anew.
    StatementCache statements;
    // The node's read connections; declared after the write connection, so
    // closed before it.
    ReadPool read_pool;
    std::string database_path;          // full path of current.db
    uint64_t mmap_size = 0;             // requested for every connection
    int64_t effective_mmap_size = 0;    // read back on the last connection opened
    uint32_t page_size = 4096;          // of current.db, read when the write connection opens
    uint8_t capture_guard = 0;          // bits of capture_authorizer.h
    uint32_t wal_frames_captured = 0;   // frames of the current WAL already in payloads
    uint32_t wal_frames_committed = 0;  // WAL frame count at the last commit
    LastSqlError last_sql_error;
    // The level read after the last applied write (or an earlier one), and
    // the level the leader's own write left as it committed, which becomes
    // the image's once that write is applied (image_checks.h).
    SearchFeatureSeen search_feature;
    SearchFeatureSeen search_feature_proposed;
    // current.db-wal as the capture reads it, opened by the first capture
    // after the write connection opened and closed with that connection:
    // while a connection of ours is open, SQLite keeps using (and never
    // removes) the file it opened, so the capture need not open it anew
    // for every write.
    platform::Fs* wal_fs = nullptr;
    platform::File wal_file;

    bool connection_open() const { return connection_ != nullptr; }
    // WriteInFlight while an image job owns current.db and this thread is
    // not the job's.
    Status image_usable() const;
    // The write connection, null while it is closed; image_usable() first.
    Result<sqlite3*> write_connection() const;
    // A new connection on current.db (SQLite creates the file when it is
    // missing); image_usable() first. The read pool opens its read-only
    // connections without asking: it goes by its hold, which every job that
    // changes what they read sets.
    Result<OpenedConnection> open_image_connection(uint64_t mmap,
                                                   ConnectionAccess access = ConnectionAccess::read_write) const;
    // An image job takes current.db, then names the thread it runs on; the
    // image is free again when it ends.
    void reserve_image() { image_owner_ = std::thread::id(); }
    void own_image() { image_owner_ = std::this_thread::get_id(); }
    void free_image() { image_owner_.reset(); }
    void release_wal_file() {
        if (wal_file.valid()) wal_fs->close(wal_file);
        wal_file = {};
        wal_fs = nullptr;
    }
};

// A write connection opened and set up, not yet the state's.
struct PreparedWriteConnection {
    OpenedConnection opened;
    uint32_t page_size = 0;
};

// Sets up a connection opened on current.db (open_image_connection) for
// writing: WAL journal, no automatic checkpoints, synchronous normal, foreign
// keys on, stable plans, the page size read back. This is the connection's
// first read of the file, which rebuilds the WAL index when it is missing;
// the open before it reads nothing, but may wait on SQLite's process-wide
// locks. Changes nothing of the state, so both may run without the lock that
// serializes the engine while whoever holds that lock keeps the image and
// the write connection out of other hands.
Result<PreparedWriteConnection> set_up_write_connection(OpenedConnection opened);

// Makes a prepared connection the write connection: the WAL hook, the page
// size, the authorizer installed with its guard clear, capture state reset.
// The state has no write connection.
void adopt_write_connection(SqlState& sql, PreparedWriteConnection prepared);

// Opens, sets up and adopts the write connection. On failure the
// state stays without a write connection.
Status open_write_connection(SqlState& sql);

// RoleCannotWrite when the role does not serve writes; otherwise opens the
// write connection unless it is open.
Status ensure_write_connection(SqlState& sql, bool role_serves_writes);

void close_write_connection(SqlState& sql, WalOnClose wal);

// Copies the connection's current message (cut to 512 bytes) and extended
// result code into `error`.
void save_sqlite_error(LastSqlError& error, sqlite3* connection);

}  // namespace qv
