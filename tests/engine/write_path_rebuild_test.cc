// The write path against the maintenance that leaves a barrier behind: what
// a rebuild keeps of current.db must hold decided writes only.
#include "engine/snapshot.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

class WritePathRebuild : public ::testing::Test {
protected:
    void SetUp() override {
        e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
    }
    void reopen() {
        e.reset();
        e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
    }

    TempDir dir;
    std::string path = dir / "data";
    EnginePtr e;
};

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

}  // namespace
}  // namespace qv::test
