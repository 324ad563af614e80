// A process killed at every failpoint of a snapshot and the reclamation it
// runs reopens with an image that passes every integrity check and keeps
// every acknowledged row, whether it is the directory's first snapshot or a
// later one that overwrites an older barrier, or a pass carried out while
// the journal moved on; the next pass leaves no stray segment or payload.
#include "engine/journal/journal_iterator.h"
#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/reclamation.h"
#include "engine/maintenance/snapshot.h"
#include "platform/failpoint.h"
#include "tests/maintenance/maintenance_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

constexpr std::string_view kReclamationFailpoints[] = {
    platform::failpoint::kBeforeSegmentUnlink,    platform::failpoint::kAfterReclaimManifest,
    platform::failpoint::kAfterSegmentUnlink,     platform::failpoint::kBeforePayloadGcPublish,
    platform::failpoint::kDuringPayloadGc,        platform::failpoint::kAfterPayloadGcPublish,
};

constexpr std::string_view kMaintenanceFailpoints[] = {
    platform::failpoint::kBeforeDbSync,          platform::failpoint::kAfterDbSync,
    platform::failpoint::kBeforeAppliedWrite,    platform::failpoint::kAfterAppliedBarrier,
    platform::failpoint::kBeforeSegmentUnlink,   platform::failpoint::kAfterReclaimManifest,
    platform::failpoint::kAfterSegmentUnlink,    platform::failpoint::kBeforePayloadGcPublish,
    platform::failpoint::kDuringPayloadGc,       platform::failpoint::kAfterPayloadGcPublish,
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

// Child: a barrier and an adopted trim held back by a window, a dead
// payload, then a pass planned; the journal moves on (a write, a seal)
// before the pass is carried out, as on a node, and the failpoint ends it.
void carry_out_until_killed(const std::string& path, std::string_view failpoint) {
    FaultFs fs;
    EngineOptions o = standalone_options(path);
    o.retention_window = uint64_t(1) << 40;
    auto opened = engine_open(fs, o);
    if (!opened) ::_exit(10);
    Engine& e = **opened;
    if (!write_sql(e, "insert into t values (300000)")) ::_exit(11);
    if (!engine_snapshot(e)) ::_exit(12);
    e.retention_window = 0;
    if (!e.payloads.store(std::vector<uint8_t>(1000, 0x77))) ::_exit(13);
    auto plan = plan_reclamation(e);
    if (!plan || !*plan || (*plan)->segments.empty()) ::_exit(14);
    if (!write_sql(e, "insert into t values (300001)")) ::_exit(15);
    if (!e.journal->seal()) ::_exit(16);
    platform::arm_failpoint(failpoint);
    ReclamationOutcome outcome = carry_out_reclamation(*e.journal, e.payloads, **plan, [] { return false; });
    (void)finish_reclamation(e, **plan, outcome);
    ::_exit(17);
}

// Once a pass ran, every segment file is listed and every payload file is
// named by a record the journal holds.
void expect_no_strays(Engine& e, const std::string& path) {
    std::vector<std::string> listed;
    for (const ManifestSegment& s : e.journal->sealed_segments) listed.push_back(segment_file_name(s.first_slot));
    listed.push_back(segment_file_name(e.journal->active_first_slot));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(segment_files(path), listed);
    std::vector<std::string> named;
    JournalIterator it(*e.journal, 0);
    for (;;) {
        auto record = it.next();
        ASSERT_TRUE(record) << error_name(record.error());
        if (!*record) break;
        if ((*record)->value.is_command(CommandKind::write))
            named.push_back(payload_file_name((*record)->value.command.write.payload_digest));
    }
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(payload_files(path), named);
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
    expect_no_strays(*e, path);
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

TEST(CrashDuringMaintenance, APassCarriedOutWhileTheJournalMovesOnReopensWhole) {
    TempDir dir;
    GrownDirectory grown = grow_directory(dir / "grown", 2);
    ASSERT_EQ(grown.segments.size(), 2u);
    for (std::string_view failpoint : kReclamationFailpoints) {
        SCOPED_TRACE(failpoint);
        std::string path = dir / (std::string(failpoint) + "-apart");
        copy_directory(grown.path, path);
        ChildOutcome child = run_child([&] { carry_out_until_killed(path, failpoint); });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        EXPECT_NE(child.err.find("failpoint '" + std::string(failpoint) + "' hit"), std::string::npos);
        std::vector<std::string> rows = grown.rows;
        rows.push_back("300000");
        rows.push_back("300001");
        expect_whole(path, rows);
    }
}

}  // namespace
}  // namespace qv::test
