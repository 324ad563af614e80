// A child process writes at random through the native interface and is killed
// with SIGKILL at an arbitrary moment; the parent reopens the directory and
// checks that every acknowledged write survived, that nothing unannounced
// appeared, and that a resent session write lands at most once. The rounds
// share one directory, so each reopen also recovers what earlier ones left.
//
// QV_CRASH_ROUNDS sets the number of rounds (a longer soak); QV_CRASH_SEED
// replays a seed. The kill timing is not replayable, the workload is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "engine/api/qavelbase.h"
#include "tests/crash/crash_ledger.h"
#include "tests/crash/crash_rows.h"
#include "tests/crash/crash_workload.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

constexpr int kDefaultRounds = 30;
constexpr int64_t kKeysPerRound = 1'000'000;
constexpr std::chrono::seconds kOpenBudget{30};

using Clock = std::chrono::steady_clock;

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

struct ResultFree {
    void operator()(CResultSet* r) const { qavelbase_result_free(r); }
};
using ResultPtr = std::unique_ptr<CResultSet, ResultFree>;

struct Handle {
    NativeHandle* h = nullptr;
    ~Handle() { qavelbase_close(h); }
};

// Every row of the table, grouped by key.
std::map<int64_t, ObservedRow> read_rows(NativeHandle* h) {
    std::map<int64_t, ObservedRow> rows;
    CResultSet* raw = nullptr;
    StatusCode status = qavelbase_query(h, "select k, v, count(*) from t group by k", nullptr, 0, &raw);
    ResultPtr result(raw);
    EXPECT_EQ(status, StatusCode::Ok) << qavelbase_errmsg(h);
    for (uint64_t i = 0; i < qavelbase_result_row_count(raw); i++) {
        CValue k{}, v{}, n{};
        EXPECT_EQ(qavelbase_result_cell(raw, i, 0, &k), StatusCode::Ok);
        EXPECT_EQ(qavelbase_result_cell(raw, i, 1, &v), StatusCode::Ok);
        EXPECT_EQ(qavelbase_result_cell(raw, i, 2, &n), StatusCode::Ok);
        std::string value = v.type == 3 ? std::string(reinterpret_cast<const char*>(v.data), v.length) : "<not text>";
        rows[k.integer] = {value, n.integer};
    }
    return rows;
}

struct ChildRun {
    RoundLog log;
    std::string fault;  // empty when the child ran until it was killed
};

// Forks the workload, kills it after `delay` (counted from its "R" line when
// `from_ready`, else from the fork, so some kills land inside the open) and
// collects everything it sent.
ChildRun run_and_kill(const WorkloadPlan& base, std::chrono::milliseconds delay, bool from_ready) {
    ChildRun run;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {{}, "pipe failed"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        WorkloadPlan plan = base;
        plan.ack_fd = fds[1];
        run_crash_workload(plan);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return {{}, "fork failed"};
    }
    // Until the child is ready the deadline is a bound on its open.
    bool armed = !from_ready, killed = false;
    Clock::time_point kill_at = Clock::now() + (armed ? delay : kOpenBudget);
    char buf[4096];
    for (;;) {
        if (!armed && run.log.ready()) {
            armed = true;
            kill_at = Clock::now() + delay;
        }
        int wait_ms = -1;
        if (!killed) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
            if (left <= 0) {
                if (!armed) run.fault = "the child did not open the directory in time";
                ::kill(pid, SIGKILL);
                killed = true;
            } else {
                wait_ms = int(left);
            }
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0) continue;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        auto fault = run.log.feed(std::string_view(buf, size_t(n)));
        if (fault && run.fault.empty()) run.fault = *fault;
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (run.log.child_failure()) {
        run.fault = "the child failed: " + *run.log.child_failure();
    } else if (run.fault.empty() && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        run.fault = "the child ended by itself, status " + std::to_string(status);
    }
    return run;
}

class RandomKill : public ::testing::Test {
protected:
    void SetUp() override {
        Handle c;
        ASSERT_EQ(qavelbase_open(path_.c_str(), &c.h), StatusCode::Ok);
        ASSERT_EQ(qavelbase_exec_script(c.h, kCreateRowsTable, nullptr), StatusCode::Ok) << qavelbase_errmsg(c.h);
    }

    // Resends the child's last session write, as a client would that missed
    // the answer: it must replay if its rows are there (always so when it was
    // acknowledged) and apply once if they are not.
    void resend(NativeHandle* h, const AnnouncedWrite& w, const std::map<int64_t, ObservedRow>& before) {
        bool was_applied = before.contains(w.keys.front());
        int64_t changes = -1;
        bool replayed = !was_applied;
        std::string script = idempotent_script(w.keys);
        ASSERT_EQ(qavelbase_exec_idempotent(h, w.session, w.sequence, script.c_str(), &changes, &replayed),
                  StatusCode::Ok)
            << qavelbase_errmsg(h);
        EXPECT_EQ(replayed, was_applied) << "resent session write of key " << w.keys.front();
        EXPECT_EQ(changes, int64_t(w.keys.size()));
        std::map<int64_t, ObservedRow> after = read_rows(h);
        for (int64_t k : w.keys) {
            EXPECT_EQ(after.contains(k) ? after.at(k).copies : 0, 1) << "key " << k << " after the resend";
            ledger_.add_present(k);
        }
    }

    // After the crash: open, check, resend, then show the directory still
    // takes a write and a snapshot.
    void check_round(const RoundLog& log, int64_t probe_key) {
        Handle c;
        ASSERT_EQ(qavelbase_open(path_.c_str(), &c.h), StatusCode::Ok) << "reopen after the kill";
        ASSERT_EQ(qavelbase_integrity_check(c.h), StatusCode::Ok) << qavelbase_errmsg(c.h);
        std::map<int64_t, ObservedRow> rows = read_rows(c.h);
        std::vector<std::string> faults = ledger_.check(rows, log.writes());
        for (size_t i = 0; i < faults.size() && i < 10; i++) ADD_FAILURE() << faults[i];
        if (faults.size() > 10) ADD_FAILURE() << faults.size() - 10 << " more faults";
        ledger_.settle(rows, log.writes());
        if (const AnnouncedWrite* w = log.last_of_kind(WriteKind::Idempotent)) {
            resend(c.h, *w, rows);
            (w->acknowledged ? replays_of_acknowledged_ : resends_of_unacknowledged_)++;
        }
        std::string value = row_value(probe_key);
        std::vector<CValue> params = row_params(probe_key, value);
        ASSERT_EQ(qavelbase_exec(c.h, kInsertRow, params.data(), params.size(), nullptr, nullptr), StatusCode::Ok)
            << qavelbase_errmsg(c.h);
        ledger_.add_present(probe_key);
        ASSERT_EQ(qavelbase_snapshot(c.h), StatusCode::Ok) << qavelbase_errmsg(c.h);
    }

    TempDir dir_;
    std::string path_ = dir_ / "data";
    Ledger ledger_;
    int resends_of_unacknowledged_ = 0;
    int replays_of_acknowledged_ = 0;
};

TEST_F(RandomKill, AcknowledgedWritesSurviveAndNothingElseAppears) {
    uint64_t seed = env_number("QV_CRASH_SEED", std::random_device{}());
    uint64_t rounds = env_number("QV_CRASH_ROUNDS", kDefaultRounds);
    std::mt19937_64 rng(seed);
    size_t acknowledged = 0, killed_in_open = 0;
    for (uint64_t round = 0; round < rounds; round++) {
        SCOPED_TRACE("QV_CRASH_SEED=" + std::to_string(seed) + " round " + std::to_string(round));
        WorkloadPlan plan{path_, rng(), int64_t(round + 1) * kKeysPerRound, -1};
        // A quarter of the kills count from the fork, early enough to land
        // inside the open and its recovery of the previous crash.
        bool from_ready = rng() % 4 != 0;
        std::chrono::milliseconds delay(from_ready ? 2 + rng() % 300 : rng() % 40);
        ChildRun run = run_and_kill(plan, delay, from_ready);
        ASSERT_EQ(run.fault, "");
        for (const AnnouncedWrite& w : run.log.writes()) acknowledged += w.acknowledged ? 1 : 0;
        killed_in_open += run.log.ready() ? 0 : 1;
        check_round(run.log, int64_t(round + 2) * kKeysPerRound - 1);
        if (HasFailure()) return;
    }
    std::printf(
        "%llu rounds (%zu killed inside the open), %zu acknowledged writes, session writes resent: %d unanswered, "
        "%d answered (seed %llu)\n",
        (unsigned long long)rounds, killed_in_open, acknowledged, resends_of_unacknowledged_,
        replays_of_acknowledged_, (unsigned long long)seed);
}

}  // namespace
}  // namespace qv::test
