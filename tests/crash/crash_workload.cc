/*
 * Runs in the crash-test child: a random mix of writes against one database, until the parent
 * kills it or it exits. Each write is announced on the pipe before it is issued, and a 'K' follows
 * only after it succeeds. That tells the parent which writes must survive and which may go either
 * way. A failed call sends an 'E' line and exits with status 3. A short pipe write exits with 5,
 * and reaching kMaxOperations exits with 0.
 */
#include "tests/crash/crash_workload.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <random>
#include <string_view>
#include <vector>

#include "engine/api/qavelbase.h"
#include "tests/crash/ack_lines.h"
#include "tests/crash/crash_rows.h"

namespace qv::test {
namespace {

// A bound so that a child the parent forgot cannot write forever.
constexpr int kMaxOperations = 100000;

// Keys come from first_key upward, one after another, and are never reused within a child.
// Rolled-back keys are skipped as well.
class Workload {
public:
    explicit Workload(const WorkloadPlan& plan) : plan_(plan), rng_(plan.seed), next_key_(plan.first_key) {}

    [[noreturn]] void run() {
        if (qavelbase_open(plan_.path.c_str(), &h_) != StatusCode::Ok) fail("open", StatusCode::Failure);
        send("R\n");
        for (int i = 0; i < kMaxOperations; i++) {
            // The split is 35% plain inserts, 20% idempotent writes, 17% batches, 20% live
            // transactions, 5% snapshots and 3% session opens.
            unsigned pick = unsigned(rng_() % 100);
            if (pick < 35) plain_insert();
            else if (pick < 55) idempotent_write();
            else if (pick < 72) batch();
            else if (pick < 92) live_transaction();
            else if (pick < 97) check(qavelbase_snapshot(h_), "snapshot");
            else session_open();
        }
        ::_exit(0);
    }

private:
    // Writes one line whole; a pipe takes writes below PIPE_BUF at once.
    void send(const std::string& line) {
        // If the line is not written whole, the child exits with 5 without reporting a failure.
        if (::write(plan_.ack_fd, line.data(), line.size()) != ssize_t(line.size())) ::_exit(5);
    }

    [[noreturn]] void fail(std::string_view call, StatusCode status) {
        send(encode_failure(std::string(call) + " returned " + std::to_string(uint32_t(status)) + ": " +
                            qavelbase_errmsg(h_)));
        ::_exit(3);
    }

    void check(StatusCode status, std::string_view call) {
        if (status != StatusCode::Ok) fail(call, status);
    }

    std::vector<int64_t> take_keys(size_t count) {
        std::vector<int64_t> keys;
        for (size_t i = 0; i < count; i++) keys.push_back(next_key_++);
        return keys;
    }

    void plain_insert() {
        std::vector<int64_t> keys = take_keys(1);
        std::string value = row_value(keys[0]);
        std::vector<CValue> params = row_params(keys[0], value);
        // Announcing before exec means a kill during the call leaves an unacknowledged attempt,
        // whose row may be present or absent.
        send(encode_attempt(WriteKind::Plain, 0, 0, keys));
        CExecResult out{};
        check(qavelbase_exec(h_, kInsertRow, params.data(), params.size(), &out, nullptr), "exec");
        if (out.changes != 1) fail("exec changes", StatusCode::Failure);
        send("K\n");
    }

    // A new session starts again at sequence 1 and forgets the last script, so a resend never
    // crosses into another session.
    void session_open() {
        check(qavelbase_session_open(h_, &session_), "session_open");
        next_sequence_ = 1;
        last_script_.clear();
        send(encode_session(session_));
    }

    // The first idempotent write opens a session if none is open yet.
    void idempotent_write() {
        if (session_ == 0) session_open();
        // Now and then a client that missed its answer resends the last write.
        if (!last_script_.empty() && rng_() % 5 == 0) {
            int64_t changes = 0;
            bool replayed = false;
            // A resend repeats the previous sequence and script and must report a replay with the
            // same change count. It adds no rows, so it is not announced.
            check(qavelbase_exec_idempotent(h_, session_, next_sequence_ - 1, last_script_.c_str(), &changes,
                                            &replayed),
                  "exec_idempotent resend");
            if (!replayed || changes != last_changes_) fail("resend not replayed", StatusCode::Failure);
        }
        std::vector<int64_t> keys = take_keys(1 + rng_() % 2);
        std::string script = idempotent_script(keys);
        send(encode_attempt(WriteKind::Idempotent, session_, next_sequence_, keys));
        int64_t changes = 0;
        // Because replayed starts as true, the check below passes only if the call sets it to
        // false.
        bool replayed = true;
        check(qavelbase_exec_idempotent(h_, session_, next_sequence_, script.c_str(), &changes, &replayed),
              "exec_idempotent");
        if (replayed || changes != int64_t(keys.size())) fail("idempotent outcome", StatusCode::Failure);
        send("K\n");
        // The sequence and the resend state move forward only after success.
        next_sequence_++;
        last_script_ = script;
        last_changes_ = changes;
    }

    void batch() {
        std::vector<int64_t> keys = take_keys(1 + rng_() % 5);
        TxBatch* b = nullptr;
        check(qavelbase_begin(h_, &b), "begin");
        for (int64_t k : keys) {
            std::string value = row_value(k);
            std::vector<CValue> params = row_params(k, value);
            check(qavelbase_tx_exec(b, kInsertRow, params.data(), params.size()), "tx_exec");
        }
        // The announcement comes after the statements are staged and just before the commit.
        send(encode_attempt(WriteKind::Batch, 0, 0, keys));
        int64_t changes = 0;
        StatusCode status = qavelbase_tx_commit(b, &changes);
        // The batch is closed before the status is checked, because check exits the process on
        // failure.
        qavelbase_tx_close(b);
        check(status, "tx_commit");
        if (changes != int64_t(keys.size())) fail("tx_commit changes", StatusCode::Failure);
        send("K\n");
    }

    void live_insert(int64_t key) {
        std::string value = row_value(key);
        std::vector<CValue> params = row_params(key, value);
        check(qavelbase_live_exec(h_, kInsertRow, params.data(), params.size(), nullptr, nullptr), "live_exec");
    }

    // Rows rolled back to a savepoint or with the whole transaction are never
    // announced: finding one after the crash is a fault.
    void live_transaction() {
        // For example, kept key k is inserted, then k+1 and k+2 after the savepoint, then k+3
        // after the release. A rollback to the savepoint announces {k, k+3}. Otherwise {k, k+1,
        // k+2, k+3} is announced. One live transaction in ten is rolled back whole and never
        // announced.
        check(qavelbase_live_begin(h_), "live_begin");
        std::vector<int64_t> kept = take_keys(1);
        live_insert(kept[0]);
        uint32_t index = uint32_t(rng_() % 4);
        check(qavelbase_live_savepoint(h_, index), "live_savepoint");
        std::vector<int64_t> inner = take_keys(1 + rng_() % 3);
        for (int64_t k : inner) live_insert(k);
        if (rng_() % 2 == 0) {
            check(qavelbase_live_rollback_to_savepoint(h_, index), "live_rollback_to_savepoint");
        } else {
            kept.insert(kept.end(), inner.begin(), inner.end());
        }
        check(qavelbase_live_release_savepoint(h_, index), "live_release_savepoint");
        std::vector<int64_t> last = take_keys(1);
        live_insert(last[0]);
        kept.push_back(last[0]);
        if (rng_() % 10 == 0) {
            check(qavelbase_live_rollback(h_), "live_rollback");
            return;
        }
        send(encode_attempt(WriteKind::Live, 0, 0, kept));
        check(qavelbase_live_commit(h_, nullptr), "live_commit");
        send("K\n");
    }

    // This is a reference, so the plan must outlive the Workload.
    const WorkloadPlan& plan_;
    std::mt19937_64 rng_;
    int64_t next_key_;
    NativeHandle* h_ = nullptr;
    // Zero means no session has been opened yet.
    uint64_t session_ = 0;
    uint64_t next_sequence_ = 1;
    std::string last_script_;
    int64_t last_changes_ = 0;
};

}  // namespace

// The child is killed when its parent dies. If the parent died before prctl took effect, the child
// has been reparented to init (pid 1) and leaves at once.
void run_crash_workload(const WorkloadPlan& plan) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(0);
    Workload(plan).run();
}

}  // namespace qv::test
