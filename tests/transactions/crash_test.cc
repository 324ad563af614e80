// A process killed inside a session write or a live commit: after reopen the
// session's record agrees with the data, so a client's resend is applied
// exactly once, and a live commit is either whole or gone.
#include "engine/sql/live_transaction.h"
#include "engine/sql/sessions.h"
#include "platform/failpoint.h"
#include "tests/platform/child_process.h"
#include "tests/transactions/transactions_fixture.h"

namespace qv::test {
namespace {

// Lost means that after reopen the interrupted write is absent and a resend applies it. Kept means
// it is present and a resend replays it.
enum class Fate { Lost, Kept };

struct CrashCase {
    std::string_view failpoint;
    Fate interrupted;  // what becomes of the write the crash interrupted
};

// Failpoints up to the payload sync lose the write; from the accept append onward, the write
// survives the crash.
constexpr CrashCase kCrashCases[] = {
    {platform::failpoint::kBeforePayloadSync, Fate::Lost},
    {platform::failpoint::kAfterPayloadSync, Fate::Lost},
    {platform::failpoint::kAfterAcceptAppend, Fate::Kept},
    {platform::failpoint::kAfterAcceptSync, Fate::Kept},
    {platform::failpoint::kAfterCommitSyncBeforeApply, Fate::Kept},
};

// Opens the engine, runs `prepare`, arms the failpoint and runs
// `interrupted`, which must not return.
void crash_inside(const std::string& path, std::string_view failpoint, const std::function<bool(Engine&)>& prepare,
                  const std::function<void(Engine&)>& interrupted) {
    auto opened = engine_open(platform::posix_fs(), standalone_options(path));
    // Exit codes 10 and 11 differ from kFailpointExitCode, so the parent can tell a failed setup,
    // or a write that ran to completion, from a crash at the failpoint. _exit also skips
    // destructors and atexit handlers, so nothing is closed cleanly.
    if (!opened || !prepare(**opened)) ::_exit(10);
    platform::arm_failpoint(failpoint);
    interrupted(**opened);
    ::_exit(11);
}

TEST(CrashDuringSessionWrite, TheResendIsAppliedExactlyOnce) {
    for (const CrashCase& c : kCrashCases) {
        SCOPED_TRACE(c.failpoint);
        TempDir dir;
        std::string path = dir / "data";
        ChildOutcome child = run_child([&] {
            crash_inside(
                path, c.failpoint,
                [](Engine& e) {
                    // The session must get id 1 in the fresh directory, because the parent
                    // addresses session 1 directly.
                    auto s = create_session(e);
                    return write_sql(e, "create table t(v)") && s && *s == 1 &&
                           exec_idempotent(e, 1, 1, "insert into t values ('a')");
                },
                [](Engine& e) { (void)exec_idempotent(e, 1, 2, "insert into t values ('b'), ('c')"); });
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;

        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        // The resend of sequence 2 reports two changes either way; replayed tells whether the
        // crashed write had already been kept.
        auto resend = exec_idempotent(*e, 1, 2, "insert into t values ('b'), ('c')");
        ASSERT_TRUE(resend) << error_name(resend.error());
        EXPECT_EQ(resend->replayed, c.interrupted == Fate::Kept);
        EXPECT_EQ(resend->changes, 2u);
        EXPECT_EQ(query(*e, "select group_concat(v) from t"), std::vector<std::string>{"a,b,c"});
        // Only the latest sequence's result is kept, so sequence 1 has expired and sequence 3 is
        // the next one accepted.
        EXPECT_EQ(error_of(check_session_sequence(*e, 1, 1)), Error::ResultExpired);
        EXPECT_TRUE(exec_idempotent(*e, 1, 3, "insert into t values ('d')"));
    }
}

TEST(CrashDuringLiveCommit, TheTransactionIsWholeOrGone) {
    for (const CrashCase& c : kCrashCases) {
        SCOPED_TRACE(c.failpoint);
        TempDir dir;
        std::string path = dir / "data";
        ChildOutcome child = run_child([&] {
            crash_inside(
                path, c.failpoint,
                [](Engine& e) {
                    const char* sql = "insert into t values ('b'), ('c')";
                    CollectedRows rows;
                    // Row a comes from an ordinary write. Rows b and c exist only inside the live
                    // transaction that the interrupted commit tries to persist.
                    return write_sql(e, "create table t(v); insert into t values ('a')") && live_begin(e) &&
                           live_exec(e, {sql, std::strlen(sql), nullptr, 0}, rows);
                },
                [](Engine& e) { (void)live_commit(e); });
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;

        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        // Reopen leaves no live transaction behind, and the table holds either all three rows or
        // only a.
        EXPECT_FALSE(live_active(*e));
        std::string expected = c.interrupted == Fate::Kept ? "a,b,c" : "a";
        EXPECT_EQ(query(*e, "select group_concat(v) from t"), std::vector<std::string>{expected});
        EXPECT_TRUE(live_begin(*e));
    }
}

}  // namespace
}  // namespace qv::test
