// A process killed at every failpoint of the write path and the pump reopens
// with an image that agrees with its journal and keeps every acknowledged
// write.
#include <filesystem>

#include "engine/engine_pump.h"
#include "platform/failpoint.h"
#include "tests/engine/engine_test_support.h"
#include "tests/platform/child_process.h"

namespace qv::test {
namespace {

enum class Fate { Lost, Kept };

struct CrashCase {
    std::string_view failpoint;
    Fate unacknowledged;  // what becomes of the write the crash interrupted
};

// Writes one acknowledged row, arms the failpoint and writes another; the
// process is expected to end inside that second write.
void crash_during_write(const std::string& path, std::string_view failpoint) {
    auto e = engine_open(platform::posix_fs(), standalone_options(path));
    if (!e || !write_sql(**e, "create table t(x)") || !write_sql(**e, "insert into t values (1)")) ::_exit(10);
    platform::arm_failpoint(failpoint);
    (void)write_sql(**e, "insert into t values (2)");
    ::_exit(11);
}

void expect_reopens_with(const std::string& path, const std::vector<std::string>& rows) {
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(query(*e, "select x from t order by x"), rows);
    EngineHeads first = heads(*e);
    ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
    e.reset();
    // A second rebuild lands on the same heads the live engine reached.
    e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_GT(heads(*e).applied_slot, first.applied_slot);
    auto with_three = rows;
    with_three.push_back("3");
    EXPECT_EQ(query(*e, "select x from t order by x"), with_three);
}

TEST(CrashAtFailpoint, EveryFailpointOfTheWritePathAndThePump) {
    const CrashCase cases[] = {
        {platform::failpoint::kBeforePayloadSync, Fate::Lost},
        {platform::failpoint::kAfterPayloadSync, Fate::Lost},
        {platform::failpoint::kAfterAcceptAppend, Fate::Kept},
        {platform::failpoint::kAfterAcceptSync, Fate::Kept},
        {platform::failpoint::kAfterCommitSyncBeforeApply, Fate::Kept},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.failpoint);
        TempDir dir;
        std::string path = dir / "data";
        ChildOutcome child = run_child([&] { crash_during_write(path, c.failpoint); });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        EXPECT_NE(child.err.find(std::string(c.failpoint)), std::string::npos);
        std::vector<std::string> rows{"1"};
        if (c.unacknowledged == Fate::Kept) rows.push_back("2");
        expect_reopens_with(path, rows);
    }
}

// Cuts the last byte of the active segment: its last record becomes a torn
// tail, which recovery removes.
void tear_last_record(const std::string& path) {
    std::string active;
    for (const auto& entry : std::filesystem::directory_iterator(path + "/consensus")) {
        std::string name = entry.path().string();
        if (name.ends_with(".qvj") && name > active) active = name;
    }
    ASSERT_FALSE(active.empty());
    std::filesystem::resize_file(active, std::filesystem::file_size(active) - 1);
}

// The election at open re-decides an accepted write whose commit record was
// torn off, and applies its pages into the closed image: a crash there loses
// nothing either.
TEST(CrashAtFailpoint, ApplyingARedecidedWriteAtOpen) {
    TempDir dir;
    std::string path = dir / "data";
    ChildOutcome first = run_child([&] { crash_during_write(path, platform::failpoint::kAfterAcceptSync); });
    ASSERT_EQ(first.exit_code, platform::kFailpointExitCode) << first.err;
    tear_last_record(path);
    ChildOutcome second = run_child([&] {
        platform::arm_failpoint(platform::failpoint::kBeforeApply);
        auto e = engine_open(platform::posix_fs(), standalone_options(path));
        ::_exit(e ? 12 : 13);
    });
    ASSERT_EQ(second.exit_code, platform::kFailpointExitCode) << second.err;
    expect_reopens_with(path, {"1", "2"});
}

TEST(CrashAtFailpoint, AdoptingATrimDecision) {
    for (std::string_view failpoint : {platform::failpoint::kBeforeTrimFile, platform::failpoint::kAfterTrimFile}) {
        SCOPED_TRACE(failpoint);
        TempDir dir;
        std::string path = dir / "data";
        ChildOutcome child = run_child([&] {
            auto opened = engine_open(platform::posix_fs(), standalone_options(path));
            if (!opened) ::_exit(10);
            Engine& e = **opened;
            if (!write_sql(e, "create table t(x)") || !write_sql(e, "insert into t values (1), (2)")) ::_exit(10);
            Command trim;
            trim.kind = CommandKind::trim;
            trim.trim.trim_slot = e.applied.applied_slot;
            trim.trim.configuration_id = e.configuration_id;
            platform::arm_failpoint(failpoint);
            e.output->reset();
            if (!paxos_propose(*e.core, make_command_value(trim), *e.output)) ::_exit(11);
            (void)engine_pump(e);
            ::_exit(12);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        expect_reopens_with(path, {"1", "2"});
    }
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Without the apply, the slots the election decides would hold back every
// write until the next open.
TEST(OpenTimePump, AppliesTheSlotsTheElectionDecides) {
    TempDir dir;
    std::string path = dir / "data";
    ChildOutcome first = run_child([&] { crash_during_write(path, platform::failpoint::kAfterAcceptSync); });
    ASSERT_EQ(first.exit_code, platform::kFailpointExitCode) << first.err;
    tear_last_record(path);
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->applied.applied_slot, e->core->decided_slot);
    EXPECT_EQ(e->applied.applied_slot + 1, e->core->next_slot);
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
    auto out = write_sql(*e, "insert into t values (3)");
    EXPECT_TRUE(out) << error_name(out.error());
}

}  // namespace
}  // namespace qv::test
