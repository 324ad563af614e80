// A rebuild on a leader that serves a client's slow read: a write that fails
// after its commit leaves the image for a rebuild, which waits for the read
// without the node mutex. Meanwhile the leader answers `status` at once and
// keeps its leadership; the next write waits for the rebuild and succeeds;
// the read finishes with its right answer, and every member ends with the
// same image.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Rows of 1 MB of formatted text (a text of its own for each row, which
// SQLite cannot compute once for all), each trimmed against a set of 21
// characters: seconds of work within a few steps of the budget, on a pooled
// read connection. Three characters stay of each row.
constexpr uint64_t kSlowRows = 40;
const std::string kSlowRead =
    "select sum(length(ltrim(printf('%.*c', 1000000 + 0 * x, 'x') || 'end', printf('%.*c', 20, 'a') || 'x'))) "
    "from (with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
    std::to_string(kSlowRows) + ") select x from c)";

// More pages than one payload may hold: the write commits into the WAL,
// then fails as its payload is captured.
constexpr const char* kTooLargeWrite = "insert into t(v) values (zeroblob(70000000))";

// A read leased a connection: the pool is not idle.
bool read_running(Cluster& cluster, uint32_t id) {
    bool running = false;
    cluster.with_node(id, [&](NodeRuntime& node) { running = node.engine->sql.read_pool.leased() != 0; });
    return running;
}

struct LeaderState {
    bool leader = false;
    uint64_t losses = 0;
    bool needs_rebuild = false;
    bool rebuild_holds_reads = false;
    bool busy = false;
    bool failed = false;
};

LeaderState leader_state(Cluster& cluster, uint32_t id) {
    LeaderState s;
    cluster.with_node(id, [&](NodeRuntime& node) {
        const Engine& e = *node.engine;
        s = {paxos_is_leader(*e.core),
             node.client_waits.leadership_losses,
             e.needs_rebuild,
             e.sql.read_pool.holding(ReadHold::rebuild),
             e.image_busy,
             node.failed || e.failed};
    });
    return s;
}

TEST(RebuildBesideReads, ALeaderRebuildsAfterASlowReadWithoutStoppingItsAnswers) {
    Cluster cluster(client_cluster_options());
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> found = cluster.wait_settled();
    ASSERT_TRUE(found);
    const uint32_t leader = *found;
    const NodeSettings node = cluster.settings(leader);
    std::string last;
    ASSERT_TRUE(wait_until([&] {
        last = exec(node, "create table if not exists t(id integer primary key, v blob)");
        return answer_ok(last);
    })) << last;
    last = exec(node, "insert into t(v) values ('kept')");
    ASSERT_TRUE(answer_ok(last)) << last;
    const LeaderState before = leader_state(cluster, leader);
    ASSERT_TRUE(before.leader);

    std::future<std::string> read = std::async(std::launch::async, [&] {
        return ask_text(node, R"({"op":"query","level":"any","sql":")" + kSlowRead + "\"}");
    });
    ASSERT_TRUE(wait_until([&] { return read_running(cluster, leader); }, 30'000));

    ASSERT_TRUE(cluster.with_node(leader, [](NodeRuntime& n) { n.mutex.take_longest_hold(); }));
    const std::string failed = exec(node, kTooLargeWrite);
    EXPECT_EQ(answer_string(failed, "error"), "too_large") << failed;
    // The write answers as soon as it fails, not once the read is done.
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the failed write answered only once the read had ended";
    const LeaderState waiting = leader_state(cluster, leader);
    EXPECT_TRUE(waiting.needs_rebuild);
    EXPECT_TRUE(waiting.rebuild_holds_reads);
    EXPECT_FALSE(waiting.busy);

    // The read lasts seconds more; `status` must not wait for it.
    const uint64_t asked = platform::monotonic_ms();
    const std::string status = ask_text(node, R"({"op":"status"})");
    const uint64_t status_ms = platform::monotonic_ms() - asked;
    EXPECT_TRUE(answer_ok(status)) << status;
    EXPECT_LT(status_ms, 1000u);
    EXPECT_EQ(read.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    // Waits for the rebuild, which waits for the read. On a slow machine the
    // read may outlast the write's wait in the queue; a write answered so
    // never ran and is asked again.
    EXPECT_TRUE(wait_until(
        [&] {
            last = exec(node, "insert into t(v) values ('after')");
            if (answer_ok(last)) return true;
            EXPECT_TRUE(answer_string(last, "error") == "timeout" && last.find("\"queued\":true") != std::string::npos)
                << last;
            return false;
        },
        120'000))
        << last;
    const std::string answer = read.get();
    EXPECT_NE(answer.find(R"([[")" + std::to_string(kSlowRows * 3) + R"("]])"), std::string::npos) << answer;

    LongestHold longest;
    ASSERT_TRUE(cluster.with_node(leader, [&](NodeRuntime& n) { longest = n.mutex.take_longest_hold(); }));
    EXPECT_LT(longest.ns, uint64_t(1'000'000'000)) << "the node mutex was held in " << longest.where();
    const LeaderState after = leader_state(cluster, leader);
    EXPECT_TRUE(after.leader);
    EXPECT_EQ(after.losses, before.losses);
    EXPECT_FALSE(after.needs_rebuild);
    EXPECT_FALSE(after.rebuild_holds_reads);
    EXPECT_FALSE(after.failed);
    ASSERT_TRUE(cluster.wait_converged(30'000));
    const std::string leader_hash = ask_text(node, R"({"op":"hash"})");
    const std::string leader_state = hash_state(leader_hash);
    ASSERT_FALSE(leader_state.empty());
    for (uint32_t id = 1; id <= cluster.size(); id++) {
        const std::string hash = ask_text(cluster.settings(id), R"({"op":"hash"})");
        EXPECT_EQ(hash_state(hash), leader_state) << id << ": " << hash;
    }
    EXPECT_EQ(cluster.query(leader, "select group_concat(v, ',') from (select v from t order by id)"),
              std::vector<std::string>{"kept,after"});
}

}  // namespace
}  // namespace qv::test
