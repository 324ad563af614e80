// Read connections kept open on current.db, so that a node's reads need
// neither the write connection (which would tie them to the node mutex) nor
// a connection opened for each. A read leases one under the node mutex,
// fixes its snapshot there and runs without the mutex; the lease comes back
// when the read's statement has ended.
//
// Whatever changes current.db behind SQLite's back (an apply that writes
// pages into the file, a rebuild, an install) or closes the engine calls
// close_all() first: it waits until every lease is back, so that no read
// looks at the file meanwhile (the caller holds the node mutex, so no read
// starts), and closes every connection, whose page cache and WAL index
// would still describe the old file. A checkpoint that empties the WAL
// cannot run while a read holds a snapshot in it: it waits (wait_idle), or,
// when it can be put off, holds new reads back until the running ones are
// done (idle_or_hold). An image job holds reads for as long as it changes
// what they would see. A held pool leases nothing; readers wait for the
// hold to end before they ask.
//
// At most kKeptConnections stay open. A read that finds none idle opens one
// more, which is closed when it comes back to a full pool: a burst of reads
// never waits for a connection, and the node's limit on inbound connections
// bounds how many run at once.
//
// `mutex_` is a leaf lock: taken with or without the node mutex, never while
// anything else is waited for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/sql/sqlite_connection.h"
#include "engine/sql/statement_cache.h"
#include "util/result.h"

namespace qv {

struct PooledConnection {
    SqliteConnection connection;
    // Declared after the connection, so finalized before it closes.
    StatementCache statements;
    uint8_t guard = 0;  // the authorizer's, set while a read's statement runs
};

class ReadPool {
public:
    static constexpr size_t kKeptConnections = 8;
    using Opener = std::function<Result<std::unique_ptr<PooledConnection>>()>;

    ReadPool() = default;
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;
    ~ReadPool() { close_all(); }

    // An idle connection, or one `open` makes (outside the pool's lock);
    // WriteInFlight while reads are held.
    Result<std::unique_ptr<PooledConnection>> lease(const Opener& open);
    // A connection left inside a transaction (`reusable` false), or one
    // beyond kKeptConnections, is closed instead of kept.
    void give_back(std::unique_ptr<PooledConnection> connection, bool reusable);

    // Returns once no lease is out.
    void wait_idle();
    // wait_idle, then closes every kept connection.
    void close_all();

    // True when no lease is out. Otherwise false, and holding() stays true
    // until end_hold(), so that the caller finds the pool idle once the
    // running reads are done.
    bool idle_or_hold();
    // Holds new reads back whatever runs, until end_hold().
    void hold();
    bool holding() const;
    void end_hold();

    size_t kept() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_cond_;
    std::vector<std::unique_ptr<PooledConnection>> idle_;
    size_t leased_ = 0;
    bool holding_ = false;
};

}  // namespace qv
