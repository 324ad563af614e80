// The connection a read runs on: the engine's write connection while it is
// open, otherwise a short-lived connection on current.db that lives for one
// call; or, for a node's reads, a connection leased from the engine's read
// pool with its read transaction begun. Each way the capture authorizer's
// guard is set for the read's statement, in its read-only form, so the read
// can neither reach the reserved tables nor set a pragma. Reads on the write
// connection or a pooled one keep their statements in its cache, keyed by
// that guard.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "engine/sql/last_sql_error.h"
#include "engine/sql/read_pool.h"
#include "engine/sql/sql_state.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// What a read needs of an engine: its SQL side and its data directory.
struct ReadSource {
    SqlState& sql;
    platform::Fs& fs;
    platform::Dir data_dir;
};

class ReadConnection {
public:
    ReadConnection() = default;
    // The authorizer of a short-lived connection points at guard_.
    ReadConnection(const ReadConnection&) = delete;
    ReadConnection& operator=(const ReadConnection&) = delete;
    ~ReadConnection() { release(); }

    // WriteInFlight while an image job owns current.db. Borrows the write
    // connection when it is open. Otherwise NoDatabaseImage without
    // current.db, or opens a connection of its own (storing the mmap size
    // read back as the engine's effective one) and installs the authorizer
    // on it with a guard of its own. Then sets the guard.
    Status acquire(const ReadSource& source);

    // Leases a connection of the engine's read pool (WriteInFlight while the
    // pool is held, NoDatabaseImage without current.db when a new one must
    // be opened) and begins its read
    // transaction: its snapshot is fixed when this returns, so a write that
    // reaches the WAL later stays out of the read. Then sets the guard. An
    // SQL failure saves its message into `error`.
    Status acquire_pooled(const ReadSource& source, LastSqlError& error);

    // As acquire_pooled, but never opens a connection: leases an idle one or
    // the spare (ReadPool::lease_ready). False, with nothing acquired, when
    // neither is there: open a spare without the caller's lock, then ask
    // again. Stores the leased connection's mmap size read back as the
    // engine's effective one.
    Result<bool> acquire_pooled(const ReadSource& source, SpareConnection& spare, LastSqlError& error);

    // A connection for acquire_pooled, opened without the node mutex. Takes
    // nothing of `source` that changes while the engine serves, and never
    // SqlState::image_usable: the pool goes by its hold and its generation.
    static Result<SpareConnection> open_spare(const ReadSource& source, LastSqlError& error);

    // Clears the guard, ends a pooled connection's read transaction and gives
    // it back, closes a short-lived connection. The destructor does it too.
    void release();

    sqlite3* get() const { return connection_; }
    // The engine's own look at its reserved tables in the read's snapshot:
    // `look(connection, cache)` runs with the guard clear.
    template <class Look>
    void unguarded(Look&& look) {
        if (connection_ == nullptr) return;
        const uint8_t kept = guard();
        if (guard_ != nullptr) *guard_ = 0;
        look(connection_, cache_);
        if (guard_ != nullptr) *guard_ = kept;
    }
    // Where the read's statement is kept between calls: the write
    // connection's cache; none for a connection that lives for one call.
    StatementCache* cache() const { return cache_; }
    // The guard set for the read, part of the key of a kept statement.
    uint8_t guard() const { return guard_ != nullptr ? *guard_ : 0; }

private:
    // A leased connection's read transaction begun and its guard set.
    Status begin_leased(const ReadSource& source, ReadPool& pool, LastSqlError& error);

    SqliteConnection owned_;
    std::unique_ptr<PooledConnection> pooled_;
    ReadPool* pool_ = nullptr;
    sqlite3* connection_ = nullptr;
    uint8_t* guard_ = nullptr;
    uint8_t own_guard_ = 0;
    StatementCache* cache_ = nullptr;
};

}  // namespace qv
