// A client's slow read at level "any" on a follower while a write goes
// through the leader: the follower journals, accepts and answers `status`
// meanwhile, holds its apply of the write until the read ends (new reads
// held back), and then applies it; the read answers from the image it
// began on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/backlog_drain.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Seconds of reading, under the sanitizers too (AddressSanitizer formats
// each row about twenty times slower).
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kSlowRows = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kSlowRows = 150;
#else
constexpr uint64_t kSlowRows = 3000;
#endif

// Formats a 1 MB text per row: seconds of work within the step budget, and
// none of it under SQLite's process-wide random-number mutex.
std::string slow_read() {
    return R"j({"op":"query","level":"any","sql":"with recursive c(i) as (select 1 union all select i + 1 from c where i < )j" +
           std::to_string(kSlowRows) + R"j() select sum(length(printf('%1000000d', i))) from c"})j";
}

size_t kept_reads(Cluster& cluster, uint32_t id) {
    size_t kept = 0;
    cluster.with_node(id, [&](NodeRuntime& node) { kept = node.engine->sql.read_pool.kept(); });
    return kept;
}

TEST(SlowReadOnAFollower, TheFollowerAnswersWhileItsApplyWaitsForTheRead) {
    Cluster cluster(client_cluster_options());
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> leader = cluster.wait_settled();
    ASSERT_TRUE(leader);
    auto created = cluster.write("create table t(v)");
    ASSERT_TRUE(created) << error_name(created.error());
    ASSERT_TRUE(cluster.wait_converged(30'000));
    const uint32_t follower = *leader == 1 ? 2 : 1;
    const NodeSettings at = cluster.settings(follower);

    // One kept connection, which the slow read takes: its lease shows.
    ASSERT_TRUE(answer_ok(ask_text(at, R"({"op":"query","level":"any","sql":"select count(*) from t"})")));
    ASSERT_EQ(kept_reads(cluster, follower), 1u);
    std::future<std::string> read = std::async(std::launch::async, [&] { return ask_text(at, slow_read(), 120'000); });
    ASSERT_TRUE(wait_until([&] { return kept_reads(cluster, follower) == 0; }, 60'000));
    auto running = [&] { return read.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };

    auto written = cluster.write("insert into t(v) values ('while reading')");
    ASSERT_TRUE(written) << error_name(written.error());
    const uint64_t slot = written->slot;

    // The follower's `status` while the read runs: the frame that decided
    // the write must not have left it waiting for the read.
    uint64_t longest_ms = 0;
    uint64_t asked = 0;
    std::string last;
    while (running() || asked == 0) {
        const uint64_t start = platform::monotonic_ms();
        last = ask_text(at, R"({"op":"status"})");
        longest_ms = std::max(longest_ms, platform::monotonic_ms() - start);
        asked++;
        EXPECT_TRUE(answer_ok(last)) << last;
        if (!running()) break;
        // Once the write is decided there, the follower holds its apply
        // (and new reads) until the read ends.
        uint64_t decided = 0, applied = 0;
        bool held = false;
        cluster.with_node(follower, [&](NodeRuntime& node) {
            decided = node.engine->core->decided_slot;
            applied = node.engine->applied.applied_slot;
            held = node.engine->sql.read_pool.holding(ReadHold::apply);
        });
        if (decided >= slot && running()) {
            EXPECT_LT(applied, slot);
            EXPECT_TRUE(held);
        }
    }
    EXPECT_LT(longest_ms, 1000u) << "status waited on the follower; " << asked << " asked";

    const std::string answer = read.get();
    EXPECT_NE(answer.find(R"("rows":[[")" + std::to_string(kSlowRows * 1'000'000) + "\"]]"), std::string::npos)
        << answer.substr(0, 200);
    ASSERT_TRUE(cluster.wait_applied(slot, 30'000));
    EXPECT_EQ(cluster.query(follower, "select v from t"), std::vector<std::string>{"while reading"});
    bool held = true;
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) {
        held = node.engine->sql.read_pool.holding();
        EXPECT_FALSE(node.failed);
        EXPECT_TRUE(node.engine->apply_backlog.empty());
    }));
    EXPECT_FALSE(held);
    EXPECT_TRUE(cluster.wait_converged(30'000));
}

// Entries that wait for the read, enough of them: fewer under a sanitizer,
// which writes more slowly, and still enough steps (one a tick once the
// writers stop) to outlast a few status answers there.
constexpr size_t kWaiting = kSanitized ? 1000 : 1500;

// Two writers stream through the leader while a read runs on a follower:
// thousands of decided entries wait for the read there. Once it ends they
// go in a step at a time, the follower answering `status` between the
// steps, and it ends where the leader is.
TEST(SlowReadOnAFollower, EntriesThatWaitedForTheReadGoInInSteps) {
    Cluster cluster(client_cluster_options());
    // A follower throughout: a leader applies its own writes without
    // waiting for its reads.
    const uint32_t follower = 3;
    cluster.hold_campaigns({follower});
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(y text)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));

    StreamingWriters writers(cluster, 2);
    const uint64_t before = cluster.view(follower).applied_slot;
    (void)take_longest_hold(cluster, follower);
    ASSERT_TRUE(wait_until([&] { return cluster.view(follower).applied_slot > before + 200; }, 60'000));
    const LongestHold usual = take_longest_hold(cluster, follower);

    HeldRead read;
    bool reading = false;
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) { reading = start_held_read(node, read); }));
    ASSERT_TRUE(reading);
    const bool waited = wait_until([&] { return backlog_entries(cluster, follower) >= kWaiting; }, 120'000);
    writers.stop();
    ASSERT_TRUE(waited) << backlog_entries(cluster, follower) << " entries waited";

    const BacklogDrain drain = watch_backlog_drain(cluster, follower, "after the read", usual, [&] { read.end(); });
    EXPECT_TRUE(drain.drained);
    EXPECT_GT(drain.partial_looks, 0u) << "the backlog went in in one hold";
    EXPECT_GT(drain.status_with_backlog, 0u) << "no status answer came while entries waited";
    ASSERT_TRUE(cluster.wait_converged(30'000));
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), cluster.query(1, "select count(*) from t"));
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
