// Pooled reads: the snapshot is fixed when the connection is leased, so a
// write that reaches the WAL afterwards stays out of the read; connections
// come back to be reused, none is handed out while reads are held, and
// whatever rewrites current.db closes them all, after waiting for a read
// that still runs.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/engine.h"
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

}  // namespace
}  // namespace qv::test
