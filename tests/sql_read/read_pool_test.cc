// Pooled reads: the snapshot is fixed when the connection is leased, so a
// write that reaches the WAL afterwards stays out of the read; connections
// come back to be reused, none is handed out while reads are held, and
// whatever rewrites current.db closes them all, after waiting for a read
// that still runs.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/engine.h"
#include "engine/image_checks.h"
#include "engine/sql/write_path.h"
#include "engine/sql/read_query_engine.h"
#include "tests/engine/engine_test_support.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

class PooledRead : public StandaloneEngineTest {
protected:
    void SetUp() override {
        StandaloneEngineTest::SetUp();
        ASSERT_TRUE(write_sql(*e, "create table t(v integer); insert into t values (1)"));
    }

    int64_t count_on(const ReadConnection& connection) {
        LastSqlError error;
        auto table = run_read_query(connection, error, heap_memory(), "select count(*) from t", {}, {});
        EXPECT_TRUE(table) << error.message();
        return table ? table->rows[0].cells[0].payload.integer : -1;
    }
};

TEST_F(PooledRead, TheSnapshotIsFixedWhenTheConnectionIsLeased) {
    LastSqlError error;
    ReadConnection early;
    ASSERT_TRUE(begin_pooled_read(*e, early, error)) << error.message();
    // Committed into the WAL (and decided) after the lease.
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    EXPECT_EQ(count_on(early), 1);
    ReadConnection late;
    ASSERT_TRUE(begin_pooled_read(*e, late, error)) << error.message();
    EXPECT_EQ(count_on(late), 2);
    // The early read still answers from its own snapshot.
    EXPECT_EQ(count_on(early), 1);
}

TEST_F(PooledRead, ConnectionsAreKeptReadOnlyAndReused) {
    LastSqlError error;
    {
        ReadConnection first;
        ASSERT_TRUE(begin_pooled_read(*e, first, error));
        ReadConnection second;
        ASSERT_TRUE(begin_pooled_read(*e, second, error));
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(e->sql.read_pool.kept(), 0u);
        first.release();
        EXPECT_EQ(e->sql.read_pool.kept(), 1u);
    }
    EXPECT_EQ(e->sql.read_pool.kept(), 2u);
    ReadConnection again;
    ASSERT_TRUE(begin_pooled_read(*e, again, error));
    // Read-only below the statement check too.
    EXPECT_EQ(sqlite3_db_readonly(again.get(), "main"), 1);
    auto written = run_read_query(again, error, heap_memory(), "insert into t values (9)", {}, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error::WriteInReadQuery);
    // A read that failed in its statement leaves the connection reusable.
    auto interrupted = run_read_query(again, error, heap_memory(),
                                      "with recursive c(x) as (select 1 union all select x + 1 from c) "
                                      "select count(*) from c",
                                      {}, QueryLimits{0, 0, 10'000});
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), Error::SqliteInterrupted);
    again.release();
    EXPECT_EQ(e->sql.read_pool.kept(), 2u);
}

// Reads held back (a checkpoint waiting for running ones, an image job):
// the pool hands out no connection, kept or new, until the hold ends.
TEST_F(PooledRead, AHeldPoolLeasesNothing) {
    LastSqlError error;
    { ReadConnection idle; ASSERT_TRUE(begin_pooled_read(*e, idle, error)); }
    ASSERT_EQ(e->sql.read_pool.kept(), 1u);
    e->sql.read_pool.hold(ReadHold::checkpoint);
    ReadConnection read;
    EXPECT_EQ(begin_pooled_read(*e, read, error).error(), Error::WriteInFlight);
    EXPECT_EQ(read.get(), nullptr);
    e->sql.read_pool.end_hold(ReadHold::checkpoint);
    ASSERT_TRUE(begin_pooled_read(*e, read, error)) << error.message();
    EXPECT_EQ(count_on(read), 1);
}

TEST_F(PooledRead, ARebuildWaitsForARunningReadAndClosesEveryConnection) {
    LastSqlError error;
    { ReadConnection idle; ASSERT_TRUE(begin_pooled_read(*e, idle, error)); }
    auto running = std::make_unique<ReadConnection>();
    ASSERT_TRUE(begin_pooled_read(*e, *running, error));
    EXPECT_EQ(e->sql.read_pool.kept(), 0u);
    std::atomic<bool> rebuilt{false};
    std::thread rebuild([&] {
        EXPECT_TRUE(rebuild_image(*e));
        rebuilt = true;
    });
    // The read still runs on its snapshot while the rebuild waits for it.
    EXPECT_EQ(count_on(*running), 1);
    EXPECT_FALSE(rebuilt.load());
    running.reset();
    rebuild.join();
    EXPECT_TRUE(rebuilt.load());
    EXPECT_EQ(e->sql.read_pool.kept(), 0u);
    ReadConnection after;
    ASSERT_TRUE(begin_pooled_read(*e, after, error));
    EXPECT_EQ(count_on(after), 1);
}

// Connections opened without the node mutex, ahead of a lease: one opened
// before anything that starts a new generation (a close_all, a hold taken
// or ended, a lease after a close_all while the file may still have been
// changing) is never leased after it; one that still counts is leased, or
// kept beside an idle one.
struct SpareCase {
    const char* name;
    bool settled;  // a lease came between the last close_all and the open
    std::function<void(ReadPool&)> between;  // after the spare opened
    bool leased;
};

TEST_F(PooledRead, ASpareOpenedBeforeTheImageChangedIsNeverLeased) {
    auto nothing = [](ReadPool&) {};
    const SpareCase cases[] = {
        {"nothing", true, nothing, true},
        {"close_all", true, [](ReadPool& pool) { pool.close_all(); }, false},
        {"a hold", true, [](ReadPool& pool) { pool.hold(ReadHold::apply); }, false},
        {"a hold that ended", true,
         [](ReadPool& pool) {
             pool.hold(ReadHold::install);
             pool.end_hold(ReadHold::install);
         },
         false},
        // Opened while whatever called close_all may still replace the file.
        {"no lease since close_all", false, nothing, false},
    };
    for (const SpareCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReadPool& pool = e->sql.read_pool;
        pool.close_all();
        if (c.settled) {
            SpareConnection none;
            EXPECT_EQ(*pool.lease_ready(none), nullptr);
        }
        LastSqlError error;
        auto spare = ReadConnection::open_spare(ReadSource{e->sql, *e->fs, e->data_dir.root()}, error);
        ASSERT_TRUE(spare) << error.message();
        sqlite3* opened = spare->connection->connection.get();
        c.between(pool);
        pool.end_hold(ReadHold::apply);
        ReadConnection read;
        auto begun = begin_pooled_read(*e, read, *spare, error);
        ASSERT_TRUE(begun) << error.message();
        EXPECT_EQ(*begun, c.leased);
        EXPECT_EQ(read.get() == opened && opened != nullptr, c.leased);
        if (*begun) {
            EXPECT_EQ(count_on(read), 1);
        }
    }
}

TEST_F(PooledRead, ASpareThatCountsJoinsAnIdleConnection) {
    LastSqlError error;
    { ReadConnection idle; ASSERT_TRUE(begin_pooled_read(*e, idle, error)); }
    ASSERT_EQ(e->sql.read_pool.kept(), 1u);
    auto spare = ReadConnection::open_spare(ReadSource{e->sql, *e->fs, e->data_dir.root()}, error);
    ASSERT_TRUE(spare);
    ReadConnection read;
    ASSERT_TRUE(*begin_pooled_read(*e, read, *spare, error));
    EXPECT_EQ(e->sql.read_pool.kept(), 1u);
    EXPECT_EQ(spare->connection, nullptr);
    // Held reads take neither.
    e->sql.read_pool.hold(ReadHold::checkpoint);
    SpareConnection none;
    ReadConnection held;
    auto refused = begin_pooled_read(*e, held, none, error);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::WriteInFlight);
    e->sql.read_pool.end_hold(ReadHold::checkpoint);
}

// Status reports the level without a connection: a write on the write
// connection tells it as it commits, and a read's snapshot tells it when no
// write did (as after a follower's apply).
TEST_F(PooledRead, TheSearchFeatureLevelFollowsTheWritesThatChangeIt) {
    auto internal = [&](const char* sql) {
        return execute_write(*e, false, WriteRequest::of_script(sql), SessionKey{}, nullptr);
    };
    EXPECT_EQ(known_search_feature_level(*e), 1);
    ASSERT_TRUE(internal("delete from __qavel_meta where key = 'search_feature_version'"));
    EXPECT_EQ(known_search_feature_level(*e), 0);
    ASSERT_TRUE(internal("insert into __qavel_meta(key, value) values ('search_feature_version', '1')"));
    EXPECT_EQ(known_search_feature_level(*e), 1);
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    EXPECT_EQ(known_search_feature_level(*e), 1);

    // A write applied that nobody read the level after.
    ASSERT_TRUE(internal("update __qavel_meta set value = '0' where key = 'search_feature_version'"));
    e->sql.search_feature = {};
    e->sql.search_feature_proposed = {};
    EXPECT_EQ(known_search_feature_level(*e), std::nullopt);
    LastSqlError error;
    ReadConnection read;
    auto spare = ReadConnection::open_spare(ReadSource{e->sql, *e->fs, e->data_dir.root()}, error);
    ASSERT_TRUE(spare);
    ASSERT_TRUE(*begin_pooled_read(*e, read, *spare, error));
    EXPECT_EQ(known_search_feature_level(*e), 0);
    // The read itself still may not look at the reserved tables.
    auto reserved = run_read_query(read, error, heap_memory(), "select * from __qavel_meta", {}, {});
    EXPECT_FALSE(reserved);
}

}  // namespace
}  // namespace qv::test
