// A pool used from 16 threads at once for mixed reads and writes, against a
// node that loses connections, times out and refuses at random. Checked from
// the client's own records: every acknowledged write applied exactly once,
// no write applied twice. QV_REMOTE_SOAK_SECONDS sets the duration (5 s by
// default; a minute for the long soak).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "client/remote/qavelbase_remote.h"
#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/remote/remote_test_support.h"

namespace qv {
namespace {

using test::Reply;

constexpr char kRefusal[] = "ParameterCountMismatch";

uint64_t soak_seconds() {
    const char* knob = std::getenv("QV_REMOTE_SOAK_SECONDS");
    return knob != nullptr ? std::strtoull(knob, nullptr, 10) : 5;
}

TEST(RemoteConcurrency, SixteenThreadsLoseAndDoubleNoWrite) {
    uint64_t seed = std::random_device{}();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 rng(seed);
    std::mutex rng_mutex;
    auto roll = [&] {
        std::lock_guard lock(rng_mutex);
        return int(rng() % 100);
    };

    test::PskFixture psk;
    test::FakeSessions sessions;
    std::atomic<int> applied_total{0};
    // Now and then the node keeps failing writes for longer than the
    // operation budget, so writes become pending and get resolved.
    std::atomic<uint64_t> outage_until{0};
    std::mutex seen_mutex;
    std::set<std::string> seen;  // the writes that reached the node
    test::FakeNode node(
        test::with_status([&](const std::string& request) {
            std::string op = test::op_of(request);
            if (op == "session") return Reply::answer(sessions.open_session());
            int r = roll();
            if (op == "query") {
                if (r < 3) return Reply::close();
                return Reply::answer(R"({"ok":true,"format":"typed-v1","columns":["n"],"rows":[[{"t":"i","i":)" +
                                     std::to_string(applied_total.load()) + R"(}]],"level":"any"})");
            }
            bool outage = platform::monotonic_ns() < outage_until.load();
            if (!outage && r < 4)
                return Reply::answer(test::error_answer("retry", "leader is still applying inherited slots"));
            if (r < 8) return Reply::close();
            test::ExecRequest e = test::exec_request(request);
            // A definite refusal of a write's first arrival: nothing runs. (A
            // node answers a resend of an applied write from its session.)
            const bool first_arrival = [&] {
                std::lock_guard lock(seen_mutex);
                return seen.insert(e.sql).second;
            }();
            if (!outage && r == 98 && first_arrival) return Reply::answer(test::error_answer("internal", kRefusal));
            bool applied_now = false;
            std::string answer = sessions.exec(e.session, e.sequence, e.sql, &applied_now);
            if (applied_now) applied_total++;
            if (outage) return Reply::answer(test::error_answer("unavailable", "durable storage failed; node stopped"));
            if (r == 99 && roll() < 20) outage_until = platform::monotonic_ns() + 2'500'000'000ull;
            if (r < 12) return Reply::close();
            if (r < 16) return Reply::answer(test::error_answer("timeout", "operation timed out"));
            if (r < 18) return Reply::answer(test::error_answer("ambiguous", "write fate unknown; retry idempotently"));
            return Reply::answer(answer);
        }),
        psk.node_options());

    std::string seed_text = node.seed();
    const char* seeds[] = {seed_text.c_str()};
    CRemoteOptions options{};
    options.seeds = seeds;
    options.seed_count = 1;
    options.auth_file = psk.secret.path.c_str();
    options.allow_psk = 1;
    options.operation_timeout_ms = 2000;
    NativeHandle* handle = nullptr;
    ASSERT_EQ(qavelbase_remote_open(&options, &handle), StatusCode::Ok);

    std::mutex records_mutex;
    std::set<std::string> acknowledged;
    std::set<std::string> unknown;
    std::set<std::string> refused;  // definite failures: never applied
    int resolved = 0;
    std::atomic<int> unexpected{0};
    uint64_t deadline = platform::monotonic_ns() + soak_seconds() * 1'000'000'000ull;
    // The run is long enough in time and in acknowledged writes: a crowded
    // machine gets fewer writes through per second, so the workers go on
    // past the deadline until enough were acknowledged, bounded by a last one.
    const uint64_t last_deadline = deadline + 60'000'000'000ull;
    auto keep_going = [&] {
        const uint64_t now = platform::monotonic_ns();
        if (now < deadline) return true;
        if (now >= last_deadline) return false;
        std::lock_guard lock(records_mutex);
        return acknowledged.size() <= 100u;
    };

    auto worker = [&](int id) {
        for (int i = 0; keep_going(); i++) {
            if (i % 3 == 2) {
                CResultSet* rows = nullptr;
                StatusCode st = qavelbase_remote_query(handle, "select count(*)", nullptr, 0, i % 2 == 0 ? 0 : 2, 0,
                                                       &rows);
                // A lost connection fails a read at once; that is its rule.
                if (st != StatusCode::Ok && st != StatusCode::Failure) unexpected++;
                qavelbase_result_free(rows);
                continue;
            }
            std::string key = "t" + std::to_string(id) + "-" + std::to_string(i);
            CExecResult result{};
            StatusCode st = qavelbase_remote_exec(handle, key.c_str(), nullptr, 0, &result);
            if (st == StatusCode::Ok) {
                std::lock_guard lock(records_mutex);
                acknowledged.insert(key);
                continue;
            }
            if (st == StatusCode::Failure && std::string(qavelbase_remote_errmsg(handle)) == kRefusal) {
                std::lock_guard lock(records_mutex);
                refused.insert(key);
                continue;
            }
            {
                std::lock_guard lock(records_mutex);
                unknown.insert(key);
            }
            if (std::string(qavelbase_remote_errmsg(handle)) !=
                "write pending: call qavelbase_remote_resolve_pending") {
                unexpected++;
                continue;
            }
            // Some thread's write is pending (perhaps this one's): settle it.
            for (;;) {
                StatusCode r = qavelbase_remote_resolve_pending(handle, &result);
                if (r == StatusCode::Ok) {
                    std::lock_guard lock(records_mutex);
                    resolved++;
                }
                if (r == StatusCode::Failure &&
                    std::string(qavelbase_remote_errmsg(handle)) ==
                        "write pending: call qavelbase_remote_resolve_pending")
                    continue;
                break;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; t++) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    qavelbase_remote_close(handle);
    node.stop();

    std::map<std::string, int> applied = sessions.applied();
    int doubled = 0, lost = 0;
    for (const auto& [key, count] : applied) doubled += count > 1 ? 1 : 0;
    for (const std::string& key : acknowledged) lost += applied.count(key) == 1 ? 0 : 1;
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(unexpected.load(), 0);
    // What was applied is what was acknowledged, each resolved write, and
    // perhaps some of the writes whose outcome the caller did not learn.
    EXPECT_GE(applied.size(), acknowledged.size() + size_t(resolved));
    EXPECT_LE(applied.size(), acknowledged.size() + unknown.size());
    for (const auto& [key, count] : applied)
        EXPECT_TRUE(acknowledged.count(key) == 1 || unknown.count(key) == 1) << key;
    for (const std::string& key : refused) EXPECT_EQ(applied.count(key), 0u) << key;
    EXPECT_GT(acknowledged.size(), 100u);
    std::printf("acknowledged %zu, unknown %zu, refused %zu, resolved %d\n", acknowledged.size(), unknown.size(),
                refused.size(), resolved);
}

}  // namespace
}  // namespace qv
