// One remote pool used by 16 threads at once for mixed reads and writes
// against a real three-node cluster on loopback, each member a process of
// its own, while the leader is SIGKILLed or stopped and then restarted.
// Afterwards every member holds each acknowledged write exactly once, no
// write reported as failed, and of the writes left pending only those a
// resolve may have applied; rows the table refuses fail at once and apply
// nowhere. A few seconds with one SIGKILL by default; QV_SOAK=1 runs a
// minute with a leader change every few seconds and a lost quorum now and
// then, with the default operation budget and again with a very short one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/remote/qavelbase_remote.h"
#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/remote/process_cluster.h"

namespace qv {
namespace {

using test::agreed_leader;
using test::kPendingMessage;
using test::ProcessCluster;

constexpr uint32_t kMembers = 3;
constexpr int kThreads = 16;

bool soak() {
    const char* knob = std::getenv("QV_SOAK");
    return knob != nullptr && std::string_view(knob) == "1";
}

NativeHandle* open_pool(const std::vector<std::string>& seeds, const std::string& secret, uint64_t pool_size,
                        uint64_t operation_timeout_ms = 10'000) {
    return test::open_process_cluster_pool(seeds, secret, pool_size, operation_timeout_ms);
}

CValue text_value(const std::string& text) {
    return CValue{.type = 3, .integer = 0, .real = 0, .data = reinterpret_cast<const uint8_t*>(text.data()),
                  .length = text.size()};
}

CValue int_value(int64_t v) { return CValue{.type = 1, .integer = v, .real = 0, .data = nullptr, .length = 0}; }

// The rows of `sql` (a text first column, an integer second) on the one
// member behind `monitor`, read at level "any".
std::optional<std::map<std::string, int64_t>> member_rows(NativeHandle* monitor, const char* sql) {
    CResultSet* rows = nullptr;
    if (qavelbase_remote_query(monitor, sql, nullptr, 0, 0, 0, &rows) != StatusCode::Ok) return std::nullopt;
    std::map<std::string, int64_t> out;
    for (uint64_t r = 0; r < qavelbase_result_row_count(rows); r++) {
        CValue key{}, count{};
        qavelbase_result_cell(rows, r, 0, &key);
        qavelbase_result_cell(rows, r, 1, &count);
        out[std::string(reinterpret_cast<const char*>(key.data), key.length)] = count.integer;
    }
    qavelbase_result_free(rows);
    return out;
}

// What the writers learned, under one mutex.
struct Ledger {
    std::mutex mutex;
    std::set<std::string> acknowledged;
    std::set<std::string> failed;   // a definite failure: never applied
    std::set<std::string> pending;  // WritePending: this write or another was kept
    int resolved = 0;               // resolves that applied the pending write
    int resolved_unknown = 0;       // resolves whose node could no longer tell
    std::map<std::string, int> unexpected;

    void note(std::set<std::string>& into, const std::vector<std::string>& keys) {
        std::lock_guard lock(mutex);
        into.insert(keys.begin(), keys.end());
    }
    void odd(const std::string& what) {
        std::lock_guard lock(mutex);
        unexpected[what]++;
    }
    size_t acknowledged_count() {
        std::lock_guard lock(mutex);
        return acknowledged.size();
    }
};

std::string outcome_name(StatusCode status, NativeHandle* pool) {
    return std::to_string(int(status)) + " " + qavelbase_remote_errmsg(pool);
}

// Resolves until no write is pending; false when that took too long.
bool settle_pending(NativeHandle* pool, Ledger& ledger, uint64_t deadline_ms) {
    const test::PendingOutcome outcome =
        test::settle_pending(pool, deadline_ms, [&](const std::string& what) { ledger.odd(what); });
    std::lock_guard lock(ledger.mutex);
    ledger.resolved += outcome == test::PendingOutcome::Applied;
    ledger.resolved_unknown += outcome == test::PendingOutcome::Unknown;
    return outcome != test::PendingOutcome::Unsettled;
}

// Writes and reads until `stop` is raised.
void writer_loop(NativeHandle* pool, int id, const std::atomic<bool>& stop, Ledger& ledger) {
    std::mt19937 rng(uint32_t(id) * 7919u + uint32_t(platform::monotonic_ns()));
    std::string last_acknowledged;
    for (int i = 0; !stop.load(); i++) {
        const int r = int(rng() % 100);
        if (r < 30) {
            // Reads at each level; a linearizable read sees this thread's
            // last acknowledged write exactly once.
            const int32_t level = r % 3;
            const bool own = level == 2 && !last_acknowledged.empty();
            const CValue key = text_value(last_acknowledged);
            CResultSet* rows = nullptr;
            StatusCode st =
                own ? qavelbase_remote_query(pool, "select count(*) from t where k = ?", &key, 1, 2, 0, &rows)
                    : qavelbase_remote_query(pool, "select count(*) from t", nullptr, 0, level, 0, &rows);
            if (st == StatusCode::Ok && own) {
                CValue count{};
                qavelbase_result_cell(rows, 0, 0, &count);
                if (count.integer != 1) ledger.odd("linearizable read saw " + std::to_string(count.integer));
            } else if (st != StatusCode::Ok && st != StatusCode::Failure) {
                ledger.odd("read " + outcome_name(st, pool));
            }
            qavelbase_result_free(rows);
            continue;
        }
        std::vector<std::string> keys;
        std::vector<CValue> values;
        const bool batch = r < 40;
        // Now and then a row the table refuses: a definite failure that
        // must leave the session's sequence for the next write.
        const bool refused = r >= 95;
        for (int row = 0; row < (batch ? 3 : 1); row++)
            keys.push_back((batch ? "b" : "w") + std::to_string(id) + "-" + std::to_string(i) + "-" +
                           std::to_string(row));
        for (const std::string& k : keys) {
            values.push_back(text_value(k));
            values.push_back(int_value(refused ? -5 : id));
        }
        const char* sql = "insert into t(k, writer) values (?, ?)";
        CExecResult result{};
        StatusCode st = batch ? qavelbase_remote_exec_batch(pool, sql, values.data(), 2, keys.size(), &result)
                              : qavelbase_remote_exec(pool, sql, values.data(), 2, &result);
        const std::string message = st == StatusCode::Ok ? "" : qavelbase_remote_errmsg(pool);
        if (st == StatusCode::Ok) {
            ledger.note(ledger.acknowledged, keys);
            last_acknowledged = keys.back();
            if (refused) ledger.odd("a refused row acknowledged");
            if (result.changes != keys.size() && !result.replayed)
                ledger.odd("changes " + std::to_string(result.changes));
            // A fresh insert names its row.
            if (!result.replayed && (result.has_rowid != 1 || result.last_insert_rowid <= 0))
                ledger.odd("insert without its rowid");
        } else if (st == StatusCode::Failure && message == kPendingMessage) {
            ledger.note(ledger.pending, keys);
            if (!settle_pending(pool, ledger, platform::monotonic_ms() + 120'000))
                ledger.odd("pending write never settled");
        } else {
            ledger.note(ledger.failed, keys);
            // Only the refused row, or losing the cluster for a while, may
            // fail a write here.
            const bool expected = refused ? st == StatusCode::StatementFailed &&
                                                qavelbase_errcategory(pool) == ErrorCategory::SqlError
                                          : st == StatusCode::Failure;
            if (!expected) ledger.odd("write " + outcome_name(st, pool));
        }
    }
}

// Waits until `count` more writes were acknowledged; false at the deadline.
bool writes_progress(Ledger& ledger, size_t count, uint64_t timeout_ms) {
    const size_t target = ledger.acknowledged_count() + count;
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    while (ledger.acknowledged_count() < target) {
        if (platform::monotonic_ms() >= deadline) return false;
        platform::sleep_ms(20);
    }
    return true;
}

// The operation budget of the pool's writes: long enough to ride out an
// election, or so short that a write whose round trip fails while the
// cluster elects becomes pending and is resolved.
class RemoteClusterSoak : public ::testing::TestWithParam<uint64_t> {};

TEST_P(RemoteClusterSoak, SixteenThreadsThroughLeaderChangesLoseAndDoubleNoWrite) {
    if (GetParam() < 10'000 && !soak()) GTEST_SKIP() << "the short budget runs in the soak only";
    ProcessCluster cluster(QV_CLUSTER_MEMBER, kMembers);
    for (uint32_t id = 1; id <= kMembers; id++) ASSERT_TRUE(cluster.start(id)) << "member " << id;
    NativeHandle* pool = open_pool(cluster.addresses(), cluster.secret(), 0, GetParam());
    ASSERT_NE(pool, nullptr);
    std::vector<NativeHandle*> monitors;
    for (const std::string& address : cluster.addresses()) {
        monitors.push_back(open_pool({address}, cluster.secret(), 1));
        ASSERT_NE(monitors.back(), nullptr) << address;
    }
    // The members may still be electing: the table is created once there
    // is a leader, and again after a failure (it is created only once).
    ASSERT_TRUE(test::settled_leader(cluster, monitors, 60'000)) << "no settled leader after the start";
    Ledger setup, ledger;
    StatusCode created = StatusCode::Failure;
    for (uint64_t until = platform::monotonic_ms() + 60'000;
         created != StatusCode::Ok && platform::monotonic_ms() < until;) {
        created = qavelbase_remote_exec(
            pool, "create table if not exists t(k text not null, writer integer check (writer >= -1))", nullptr, 0,
            nullptr);
        if (created != StatusCode::Ok && std::string_view(qavelbase_remote_errmsg(pool)) == kPendingMessage)
            settle_pending(pool, setup, until);
    }
    ASSERT_EQ(created, StatusCode::Ok) << qavelbase_remote_errmsg(pool);
    // The first row of a fresh database gets rowid 1, the rowid the pool's
    // session row took just before on the leader's connection: the insert
    // still names it.
    CExecResult first{};
    const std::string first_text = "first";
    const CValue first_key = text_value(first_text);
    StatusCode st = qavelbase_remote_exec(pool, "insert into t(k, writer) values (?, -1)", &first_key, 1, &first);
    if (st == StatusCode::Ok) {
        ledger.note(ledger.acknowledged, {"first"});
        if (!first.replayed) {
            EXPECT_EQ(first.has_rowid, 1);
            EXPECT_EQ(first.last_insert_rowid, 1);
        }
    } else if (std::string_view(qavelbase_remote_errmsg(pool)) == kPendingMessage) {
        ledger.note(ledger.pending, {"first"});
        settle_pending(pool, ledger, platform::monotonic_ms() + 120'000);
    } else {
        ledger.note(ledger.failed, {"first"});
    }
    const uint64_t run_ms = soak() ? 60'000 : 4'000;
    const uint64_t deadline = platform::monotonic_ms() + run_ms;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) threads.emplace_back(writer_loop, pool, t, std::cref(stop), std::ref(ledger));

    // Each round takes the leader away (SIGKILL, or a clean stop every other
    // round), sees writes go on without it, and brings it back. One round at
    // least, whatever the duration. The soak also takes both followers away
    // now and then, until writes in flight are left pending.
    int rounds = 0, changes = 0, quorum_losses = 0;
    do {
        EXPECT_TRUE(writes_progress(ledger, 20, 60'000)) << "no writes before round " << changes;
        std::optional<uint32_t> leader = agreed_leader(cluster, monitors, 30'000);
        if (!leader) {
            ADD_FAILURE() << "no agreed leader before round " << changes;
            break;
        }
        const int kind = soak() ? rounds % 3 : rounds % 2;
        rounds++;
        if (kind == 2) {
            const uint32_t a = *leader % kMembers + 1, b = a % kMembers + 1;
            const size_t pending_before = [&] {
                std::lock_guard lock(ledger.mutex);
                return ledger.pending.size();
            }();
            cluster.kill(a);
            EXPECT_TRUE(cluster.stop(b)) << "member " << b << " did not stop cleanly";
            const uint64_t until = platform::monotonic_ms() + 60'000;
            bool left_pending = false;
            while (!left_pending && platform::monotonic_ms() < until) {
                platform::sleep_ms(20);
                std::lock_guard lock(ledger.mutex);
                left_pending = ledger.pending.size() > pending_before;
            }
            EXPECT_TRUE(left_pending) << "no write left pending without a quorum";
            EXPECT_TRUE(cluster.start(a)) << "member " << a << " did not restart";
            EXPECT_TRUE(cluster.start(b)) << "member " << b << " did not restart";
            quorum_losses++;
        } else {
            if (kind == 0) {
                cluster.kill(*leader);
            } else {
                EXPECT_TRUE(cluster.stop(*leader)) << "member " << *leader << " did not stop cleanly";
            }
            EXPECT_TRUE(writes_progress(ledger, 20, 60'000)) << "no writes without member " << *leader;
            EXPECT_TRUE(cluster.start(*leader)) << "member " << *leader << " did not restart";
            changes++;
        }
    } while (platform::monotonic_ms() < deadline);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_TRUE(settle_pending(pool, ledger, platform::monotonic_ms() + 120'000));

    // A last write marks the end: a member that holds it holds every write
    // before it.
    std::string marker;
    for (uint64_t until = platform::monotonic_ms() + 60'000; marker.empty() && platform::monotonic_ms() < until;) {
        const std::string key = "end-" + std::to_string(platform::monotonic_ns());
        const CValue value = text_value(key);
        StatusCode st = qavelbase_remote_exec(pool, "insert into t(k, writer) values (?, -1)", &value, 1, nullptr);
        if (st == StatusCode::Ok) {
            ledger.note(ledger.acknowledged, {key});
            marker = key;
        } else if (std::string_view(qavelbase_remote_errmsg(pool)) == kPendingMessage) {
            ledger.note(ledger.pending, {key});
            settle_pending(pool, ledger, until);
        } else {
            ledger.note(ledger.failed, {key});
        }
    }
    ASSERT_FALSE(marker.empty()) << qavelbase_remote_errmsg(pool);
    const std::string marker_sql = "select k, count(*) from t where k = '" + marker + "' group by k";

    std::vector<std::map<std::string, int64_t>> held(kMembers);
    for (uint32_t id = 1; id <= kMembers; id++) {
        const uint64_t until = platform::monotonic_ms() + 60'000;
        for (;;) {
            auto rows = member_rows(monitors[id - 1], marker_sql.c_str());
            if (rows && rows->size() == 1) break;
            ASSERT_LT(platform::monotonic_ms(), until) << "member " << id << " never applied the last write";
            platform::sleep_ms(50);
        }
        auto rows = member_rows(monitors[id - 1], "select k, count(*) from t group by k");
        ASSERT_TRUE(rows.has_value()) << "member " << id;
        held[id - 1] = std::move(*rows);
    }
    for (NativeHandle* monitor : monitors) qavelbase_remote_close(monitor);
    qavelbase_remote_close(pool);

    std::lock_guard lock(ledger.mutex);
    for (uint32_t id = 1; id <= kMembers; id++) {
        const auto& rows = held[id - 1];
        int doubled = 0, lost = 0, failed_but_applied = 0, unasked = 0, pending_applied = 0;
        for (const auto& [key, count] : rows) {
            doubled += count != 1;
            failed_but_applied += ledger.failed.contains(key);
            pending_applied += ledger.pending.contains(key);
            unasked += !ledger.acknowledged.contains(key) && !ledger.pending.contains(key);
        }
        for (const std::string& key : ledger.acknowledged) lost += !rows.contains(key);
        EXPECT_EQ(doubled, 0) << "member " << id;
        EXPECT_EQ(lost, 0) << "member " << id;
        EXPECT_EQ(failed_but_applied, 0) << "member " << id;
        EXPECT_EQ(unasked, 0) << "member " << id;
        // Pending writes count in rows of three for a batch; each resolve
        // that succeeded applied one write of one or three rows.
        EXPECT_GE(pending_applied, ledger.resolved) << "member " << id;
        EXPECT_LE(pending_applied, 3 * (ledger.resolved + ledger.resolved_unknown)) << "member " << id;
        EXPECT_EQ(rows, held[0]) << "members 1 and " << id << " differ";
    }
    for (const auto& [what, count] : ledger.unexpected) ADD_FAILURE() << count << " x " << what;
    EXPECT_GE(changes, 1);
    if (soak()) {
        EXPECT_GE(quorum_losses, 1);
    }
    EXPECT_GT(ledger.acknowledged.size(), 100u);
    std::printf("quorum losses %d, leader changes %d, acknowledged %zu, failed %zu, pending %zu, resolved %d, "
                "unknown %d\n",
                quorum_losses, changes, ledger.acknowledged.size(), ledger.failed.size(), ledger.pending.size(),
                ledger.resolved, ledger.resolved_unknown);
    for (uint32_t id = 1; id <= kMembers; id++) EXPECT_TRUE(cluster.stop(id)) << "member " << id;
}

INSTANTIATE_TEST_SUITE_P(OperationBudget, RemoteClusterSoak, ::testing::Values(10'000, 300),
                         [](const auto& info) { return info.param == 10'000 ? "Patient" : "Hasty"; });

}  // namespace
}  // namespace qv
