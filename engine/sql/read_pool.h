// Read connections kept open on current.db, so that a node's reads need
// neither the write connection (which would tie them to the node mutex) nor
// a connection opened for each. A read leases one under the node mutex,
// fixes its snapshot there and runs without the mutex; the lease comes back
// when the read's statement has ended.
//
// Whatever changes current.db behind SQLite's back (an apply that writes
// pages into the file, a rebuild, an install) or closes the engine calls
// close_all() first, which closes every connection, whose page cache and
// WAL index would still describe the old file. A checkpoint that empties the
// WAL cannot run while a read holds a snapshot in it. A client's read may
// run for seconds, so a node never waits for one under its node mutex or
// with the write gate held: such a step asks idle_or_hold(), which holds new
// reads back while running ones finish, and comes back at a later pump. An
// image job holds reads for as long as it changes what they would see. A
// held pool leases nothing; readers wait for every hold to end before they
// ask.
//
// Each step holds for a reason of its own and ends only its own hold, so
// that one step giving up never lets reads through that another still
// waits to be rid of.
//
// At most kKeptConnections stay open. A read that finds none idle opens one
// more, which is closed when it comes back to a full pool: a burst of reads
// never waits for a connection, and the node's limit on inbound connections
// bounds how many run at once.
//
// Opening a connection reads the file and takes SQLite's process-wide
// locks, so a node opens none under its node mutex: a reader opens a spare
// beforehand and hands it to lease_ready(). Each close_all(), each hold and
// each end of one starts a new generation, and a spare counts only while the
// generation it was opened in lasts. Whatever replaces current.db does it
// either under the node mutex right after close_all(), or while reads are
// held: the first lease after a close_all() starts a generation again, so
// that a spare opened while the file was being replaced (on the old file)
// never counts.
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
    int64_t mmap_size = 0;  // what "pragma mmap_size" read back when it opened
};

// A connection opened without the node mutex, ahead of a lease, with the
// pool's generation read before it opened.
struct SpareConnection {
    std::unique_ptr<PooledConnection> connection;
    uint64_t generation = 0;
};

// Why new reads are held back; a bit each.
enum class ReadHold : uint8_t {
    checkpoint = 1 << 0,  // a due checkpoint waits for running reads to end
    image_job = 1 << 1,   // an image job changes what reads would see
    apply = 1 << 2,       // an apply waits to write pages into current.db
    rebuild = 1 << 3,     // a rebuild waits to replace the image
    install = 1 << 4,     // a transfer install waits to replace the image
    anchor = 1 << 5,      // an anchor waits to fold the WAL
    transfer_pin = 1 << 6,  // a transfer pin waits to fold the WAL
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
    // WriteInFlight while reads are held. Only where opening may take its
    // time: a node leases with lease_ready().
    Result<std::unique_ptr<PooledConnection>> lease(const Opener& open);
    // WriteInFlight while reads are held. Otherwise an idle connection, or
    // the spare's while its generation lasts (a spare that still counts
    // joins the idle ones when one is idle anyway), or null when neither is
    // there: the caller opens a spare without its lock and asks again.
    Result<std::unique_ptr<PooledConnection>> lease_ready(SpareConnection& spare);
    // The generation a connection opened from now on belongs to.
    uint64_t generation() const;
    // close_all() calls so far: holds leave it as it is.
    uint64_t closes() const;
    // A connection left inside a transaction (`reusable` false), or one
    // beyond kKeptConnections, is closed instead of kept.
    void give_back(std::unique_ptr<PooledConnection> connection, bool reusable);

    // Returns once no lease is out, and closes every kept connection. A
    // node calls it under its mutex only once its reads are idle and held,
    // or as its engine closes.
    void close_all();

    // True when no lease is out. Otherwise false, and `why` holds new reads
    // back until end_hold(why), so that the caller finds the pool idle once
    // the running reads are done.
    bool idle_or_hold(ReadHold why);
    // Holds new reads back for `why` whatever runs, until end_hold(why).
    void hold(ReadHold why);
    // Any hold, or the one named.
    bool holding() const;
    bool holding(ReadHold why) const;
    void end_hold(ReadHold why);

    size_t kept() const;
    // Leases out now: what a test waits on to know its reads run.
    size_t leased() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_cond_;
    std::vector<std::unique_ptr<PooledConnection>> idle_;
    size_t leased_ = 0;
    uint8_t holds_ = 0;  // ReadHold bits
    uint64_t generation_ = 0;
    uint64_t closes_ = 0;
    // A close_all() came, and no lease since: the file may still be changing.
    bool unsettled_ = false;

    void settle_locked();
    void set_holds_locked(uint8_t holds);
};

}  // namespace qv
