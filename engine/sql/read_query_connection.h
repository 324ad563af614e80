// The connection a read runs on: the engine's write connection while it is
// open, otherwise a short-lived connection on current.db that lives for one
// call. Either way the capture authorizer's guard is set for the read's
// statement, in its read-only form, so the read can neither reach the
// reserved tables nor set a pragma. Reads on the write connection keep their
// statements in its cache, keyed by that guard.
#pragma once

#include <sqlite3.h>

#include <cstdint>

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
    // Clears the guard, then closes a short-lived connection.
    ~ReadConnection();

    // Borrows the write connection when it is open. Otherwise NoDatabaseImage
    // without current.db, or opens a connection of its own (storing the mmap
    // size read back as the engine's effective one) and installs the
    // authorizer on it with a guard of its own. Then sets the guard.
    Status acquire(const ReadSource& source);

    sqlite3* get() const { return connection_; }
    // Where the read's statement is kept between calls: the write
    // connection's cache; none for a connection that lives for one call.
    StatementCache* cache() const { return cache_; }
    // The guard set for the read, part of the key of a kept statement.
    uint8_t guard() const { return guard_ != nullptr ? *guard_ : 0; }

private:
    SqliteConnection owned_;
    sqlite3* connection_ = nullptr;
    uint8_t* guard_ = nullptr;
    uint8_t own_guard_ = 0;
    StatementCache* cache_ = nullptr;
};

}  // namespace qv
