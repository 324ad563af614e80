// What current.db keeps across a rebuild over a barrier, a crash or a close
// must hold decided writes only.
#include <sys/wait.h>

#include <cstdio>

#include "engine/maintenance/snapshot.h"
#include "platform/failpoint.h"
#include "tests/engine/engine_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

class WritePathRebuild : public StandaloneEngineTest {};

// Once a barrier stands, a rebuild keeps current.db and replays only what
// came after it: had the rebuild's close folded the refused transaction into
// the image, the replay would never take it out again.
TEST_F(WritePathRebuild, ARebuildOverABarrierDropsTheRefusedTransaction) {
    ASSERT_TRUE(write_sql(*e, "create table t(x); create table u(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    ASSERT_TRUE(engine_snapshot(*e));
    // A write into the WAL the snapshot emptied, so the capture knows its salt.
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    // The capture believes it has already read further than the WAL reaches.
    e->sql.wal_frames_captured = e->sql.wal_frames_committed + 100;
    // u's page is one that no write after the barrier touches.
    auto lost = write_sql(*e, "insert into u values (9)");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), Error::CaptureLost);
    ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
    const std::vector<std::string> want{"t1", "t2", "t3"};
    const char* rows = "select 't' || x from t union all select 'u' || x from u order by 1";
    EXPECT_EQ(query(*e, rows), want);
    reopen();
    EXPECT_EQ(query(*e, rows), want);
}

// A barrier stands, then the process dies inside a write whose transaction
// is in the WAL but in no journal; the reopened image keeps the barrier's
// current.db and must not show that transaction.
void crash_inside_write_over_a_barrier(const std::string& path, std::string_view failpoint) {
    auto e = engine_open(platform::posix_fs(), standalone_options(path));
    if (!e || !write_sql(**e, "create table t(x); create table u(x)") || !write_sql(**e, "insert into t values (1)") ||
        !engine_snapshot(**e) || !write_sql(**e, "insert into t values (2)")) {
        ::_exit(10);
    }
    platform::arm_failpoint(failpoint);
    (void)write_sql(**e, "insert into u values (9)");
    ::_exit(11);
}

TEST(WritePathCrash, AKilledWriteLeavesNoTraceOverABarrier) {
    for (std::string_view failpoint : {platform::failpoint::kBeforePayloadSync, platform::failpoint::kAfterPayloadSync}) {
        SCOPED_TRACE(failpoint);
        TempDir dir;
        std::string path = dir / "data";
        ChildOutcome child = run_child([&] { crash_inside_write_over_a_barrier(path, failpoint); });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        const char* rows = "select 't' || x from t union all select 'u' || x from u order by 1";
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_EQ(query(*e, rows), (std::vector<std::string>{"t1", "t2"}));
        EXPECT_EQ(query(*e, "pragma integrity_check"), std::vector<std::string>{"ok"});
        EngineHeads reopened = heads(*e);
        e.reset();
        e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        EXPECT_EQ(heads(*e), reopened);
        EXPECT_EQ(query(*e, rows), (std::vector<std::string>{"t1", "t2"}));
    }
}

// Once the WAL restarts, its first frames are no longer the decided ones the
// engine counted in the old generation; a close that must keep an undecided
// transaction out of current.db drops the new generation whole.
TEST_F(WritePathRebuild, ACloseAfterAWalRestartDropsTheUndecidedGeneration) {
    ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    ASSERT_GT(e->wal_frames_decided, 2u);
    sqlite3* c = e->sql.write_connection().value();
    ASSERT_EQ(sqlite3_exec(c, "pragma wal_checkpoint(restart)", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(c, "insert into t values (99)", nullptr, nullptr, nullptr), SQLITE_OK);
    e->needs_rebuild = true;
    e.reset();
    std::string cmd = "/usr/bin/sqlite3 '" + path + "/current.db' 'pragma integrity_check; select group_concat(x) from t;' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no sqlite3 shell";
    EXPECT_EQ(out, "ok\n1,2\n");
    reopen();
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qv::test
