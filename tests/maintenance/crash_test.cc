// A process killed at every failpoint of a snapshot and the reclamation it
// runs reopens with an image that passes every integrity check and keeps
// every acknowledged row, whether it is the directory's first snapshot or a
// later one that overwrites an older barrier.
#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"
#include "platform/failpoint.h"
#include "tests/maintenance/maintenance_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

constexpr std::string_view kMaintenanceFailpoints[] = {
    platform::failpoint::kBeforeDbSync,          platform::failpoint::kAfterDbSync,
    platform::failpoint::kBeforeAppliedWrite,    platform::failpoint::kAfterAppliedBarrier,
    platform::failpoint::kBeforeSegmentUnlink,   platform::failpoint::kAfterSegmentUnlink,
    platform::failpoint::kBeforePayloadGcPublish, platform::failpoint::kAfterPayloadGcPublish,
};

enum class Round { First, Later };

// Child: acknowledged writes, then the snapshot that the failpoint ends. A
// later round first takes a whole snapshot and grows another sealed segment,
// so the crash meets an older barrier and an adopted trim.
void snapshot_until_killed(const std::string& path, Round round, std::string_view failpoint) {
    FaultFs fs;
    auto opened = engine_open(fs, standalone_options(path));
    if (!opened) ::_exit(10);
    Engine& e = **opened;
    if (!write_sql(e, "insert into t values (300000)")) ::_exit(11);
    if (round == Round::Later) {
        if (!engine_snapshot(e)) ::_exit(12);
        fs.skip_syncs = true;
        size_t sealed = e.journal->sealed_segments.size();
        while (e.journal->sealed_segments.size() == sealed) {
            decide_noops(e, 1000);
            if (testing::Test::HasFailure()) ::_exit(13);
        }
        fs.skip_syncs = false;
        if (!write_sql(e, "insert into t values (300001)")) ::_exit(14);
    }
    platform::arm_failpoint(failpoint);
    (void)engine_snapshot(e);
    ::_exit(15);
}

void expect_whole(const std::string& path, const std::vector<std::string>& rows) {
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select x from t order by x"), rows);
    auto report = engine_integrity_check(*e);
    ASSERT_TRUE(report) << error_name(report.error());
    EXPECT_TRUE(report->sqlite_ok);
    EXPECT_TRUE(report->chain_ok);
    EXPECT_TRUE(report->payloads_ok);
    // The directory goes on: another write and a whole snapshot, then a
    // second restart lands on the same heads.
    ASSERT_TRUE(write_sql(*e, "insert into t values (400000)"));
    ASSERT_TRUE(engine_snapshot(*e));
    EngineHeads live = heads(*e);
    e.reset();
    e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{std::to_string(rows.size() + 1)});
}

TEST(CrashDuringMaintenance, EveryFailpointReopensWholeWithEveryAcknowledgedRow) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    for (Round round : {Round::First, Round::Later}) {
        for (std::string_view failpoint : kMaintenanceFailpoints) {
            SCOPED_TRACE(std::string(failpoint) + (round == Round::First ? " (first snapshot)" : " (later snapshot)"));
            std::string path = dir / (std::string(failpoint) + (round == Round::First ? "-first" : "-later"));
            copy_directory(grown.path, path);
            ChildOutcome child = run_child([&] { snapshot_until_killed(path, round, failpoint); });
            ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
            EXPECT_NE(child.err.find("failpoint '" + std::string(failpoint) + "' hit"), std::string::npos);
            std::vector<std::string> rows = grown.rows;
            rows.push_back("300000");
            if (round == Round::Later) rows.push_back("300001");
            expect_whole(path, rows);
        }
    }
}

}  // namespace
}  // namespace qv::test
