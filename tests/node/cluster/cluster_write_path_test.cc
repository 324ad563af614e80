// The leader's client write path: statements and the payload store run
// without the node mutex, the payload goes to the peers before the leader's
// own sync, and a leader killed in between loses nothing acknowledged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "client/server/write_path.h"
#include "engine/image_checks.h"
#include "engine/sql/write_path.h"
#include "platform/clock.h"
#include "platform/failpoint.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)::write(fd, text.data(), text.size());
}

Result<uint64_t> through_client_path(NodeRuntime& node, const std::function<Result<WriteOutcome>(Engine&)>& write) {
    auto written = run_client_write(node, [&](Engine& engine) -> Result<ExecAnswer> {
        QV_ASSIGN_OR_RETURN(WriteOutcome outcome, write(engine));
        ExecAnswer answer;
        answer.slot = outcome.slot;
        return answer;
    });
    if (!written) return fail(written.error().error);
    return written->slot;
}

// One script through the client write path (gate, leader checks, the
// engine's write with the mutex let go, the wait for its slot), after the
// meta tables a client's first write creates.
Result<uint64_t> client_write(NodeRuntime& node, const std::string& sql) {
    QV_TRY(through_client_path(node, create_meta_schema));
    return through_client_path(node, [&](Engine& engine) {
        return execute_write(engine, true, WriteRequest::of_script(sql.c_str()), SessionKey{}, nullptr);
    });
}

struct LeaderState {
    Ballot ballot;
    uint64_t tick = 0;
    bool leads = false;
};

LeaderState leader_state(Cluster& cluster, uint32_t id) {
    LeaderState state;
    cluster.with_node(id, [&](NodeRuntime& node) {
        state.ballot = node.engine->core->ballot;
        state.tick = node.tick;
        state.leads = paxos_is_leader(*node.engine->core);
    });
    return state;
}

NodeRuntime* runtime_of(Cluster& cluster, uint32_t id) {
    NodeRuntime* runtime = nullptr;
    cluster.with_node(id, [&](NodeRuntime& node) { runtime = &node; });
    return runtime;
}

// Counts to `steps` in SQL, then stores the count: one row, much computing.
std::string counting_insert(uint64_t steps) {
    return "insert into t(v) select count(*) from (with recursive c(x) as (select 1 union all select x + 1 from c "
           "where x < " +
           std::to_string(steps) + ") select x from c)";
}

// Grows the statement until it outlasts the election timeout several times
// over, whatever the machine's speed: the leader keeps its term throughout,
// and its node mutex is free while the statement runs.
TEST(ClusterWritePath, StatementComputingPastTheElectionTimeoutKeepsTheLeader) {
    ClusterOptions options;
    options.tick_ms = 25;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    // The table goes through whichever node leads once the first election
    // has settled: a slow build may still move the leadership meanwhile.
    std::optional<uint32_t> leader;
    NodeRuntime* node = nullptr;
    Result<uint64_t> created = fail(Error::LeaderNotReady);
    for (uint64_t until = platform::monotonic_ms() + 30'000; !created && platform::monotonic_ms() < until;) {
        leader = cluster.wait_for_leader();
        ASSERT_TRUE(leader.has_value());
        node = runtime_of(cluster, *leader);
        ASSERT_NE(node, nullptr);
        created = client_write(*node, "create table if not exists t(id integer primary key, v integer)");
        if (!created && created.error() != Error::LeaderNotReady && created.error() != Error::LeadershipChanged &&
            created.error() != Error::NotLeader && created.error() != Error::Ambiguous)
            break;
    }
    ASSERT_TRUE(created) << error_name(created.error());

    // Ten ticks without a heartbeat start an election; the write must span
    // well more than that.
    constexpr uint64_t kTicksWanted = 30;
    uint64_t spanned = 0;
    uint64_t rows = 0;
    for (uint64_t steps = uint64_t(1) << 16; spanned < kTicksWanted && steps <= (uint64_t(1) << 28);
         steps *= std::max<uint64_t>(2, (kTicksWanted * 3 / 2 + spanned - 1) / std::max<uint64_t>(spanned, 1))) {
        const LeaderState before = leader_state(cluster, *leader);
        ASSERT_TRUE(before.leads);
        std::atomic<bool> done = false;
        Result<uint64_t> written = fail(Error::Timeout);
        std::thread writer([&] {
            written = client_write(*node, counting_insert(steps));
            done = true;
        });
        // Somewhere in the statement the mutex is free while the write runs.
        bool seen_executing = false;
        while (!done.load()) {
            cluster.with_node(*leader, [&](NodeRuntime& n) { seen_executing |= n.engine->write_executing; });
            platform::sleep_ms(1);
        }
        writer.join();
        ASSERT_TRUE(written) << error_name(written.error()) << " after " << steps << " steps";
        rows++;
        const LeaderState after = leader_state(cluster, *leader);
        EXPECT_TRUE(after.leads);
        EXPECT_EQ(after.ballot, before.ballot) << "leader changed during a write of " << steps << " steps";
        spanned = after.tick - before.tick;
        std::printf("write of %llu steps spanned %llu ticks\n", (unsigned long long)steps, (unsigned long long)spanned);
        if (spanned >= kTicksWanted) {
            EXPECT_TRUE(seen_executing);
        }
    }
    EXPECT_GE(spanned, kTicksWanted) << "no statement ran long enough";
    ASSERT_TRUE(cluster.wait_converged());
    EXPECT_EQ(cluster.query(*leader, "select count(*) from t"), std::vector<std::string>{std::to_string(rows)});
}

// The payload frame leaves before the leader's own sync: a follower holds
// the payload even when the leader dies before its sync, and the write,
// never proposed, is not acknowledged; every acknowledged write survives on
// the others and on the restarted leader.
TEST(ClusterWritePath, LeaderKilledAfterSendingPayloadBeforeItsSyncLosesNothingAcknowledged) {
    ClusterOptions options;
    options.tick_ms = 25;
    Cluster cluster(options);
    constexpr int kBeforeCrash = 10;
    // Only the child campaigns until it leads.
    cluster.hold_campaigns({1, 2});
    ChildNode child(cluster.settings(3), [](NodeRuntime& node, int fd) {
        report(fd, "serving");
        const uint64_t deadline = platform::monotonic_ms() + 30'000;
        auto leads = [&] {
            std::lock_guard lock(node.mutex);
            return paxos_is_leader(*node.engine->core);
        };
        while (!leads() && platform::monotonic_ms() < deadline) platform::sleep_ms(5);
        if (!leads()) return report(fd, "not-leader");
        report(fd, "leading");
        // A slow build may miss a heartbeat: the child steps down, and the
        // same statement is written again once it leads again.
        auto write_again = [&](const std::string& sql) {
            Result<uint64_t> written = fail(Error::NotLeader);
            for (uint64_t give_up = platform::monotonic_ms() + 20'000;;) {
                written = client_write(node, sql);
                const bool again = !written && (written.error() == Error::Ambiguous ||
                                                written.error() == Error::NotLeader ||
                                                written.error() == Error::LeaderNotReady ||
                                                written.error() == Error::LeadershipChanged);
                if (!again || platform::monotonic_ms() >= give_up) return written;
                platform::sleep_ms(5);
            }
        };
        Result<uint64_t> table = write_again("create table if not exists t(v text)");
        if (!table) {
            report(fd, std::string("failed ") + std::string(error_name(table.error())));
            return;
        }
        for (int i = 0;; i++) {
            if (i == kBeforeCrash) platform::arm_failpoint(platform::failpoint::kBeforePayloadSync);
            const std::string value = "row " + std::to_string(i);
            Result<uint64_t> written = write_again("insert into t values ('" + value + "')");
            if (!written) {
                report(fd, std::string("failed ") + std::string(error_name(written.error())));
                return;
            }
            report(fd, "ack " + value);
        }
    });
    ASSERT_EQ(child.read_line(10'000), std::optional<std::string>("serving"));
    ASSERT_TRUE(cluster.start(1));
    ASSERT_TRUE(cluster.start(2));
    std::optional<std::string> leading;
    ASSERT_TRUE(cluster.wait_for_chosen_leader([&] { return (leading = child.read_line(50)).has_value(); }))
        << "the child never led";
    ASSERT_EQ(leading, std::optional<std::string>("leading"));

    std::set<std::string> acknowledged;
    while (std::optional<std::string> line = child.read_line(20'000)) {
        ASSERT_EQ(line->rfind("ack ", 0), 0u) << *line;
        acknowledged.insert(line->substr(4));
    }
    EXPECT_EQ(child.wait_exit(), platform::kFailpointExitCode);
    cluster.release_campaigns();
    EXPECT_EQ(acknowledged.size(), size_t(kBeforeCrash));

    ASSERT_TRUE(cluster.wait_for_leader(10'000, 3).has_value());
    ASSERT_TRUE(cluster.write("insert into t values ('after')"));
    acknowledged.insert("after");
    ASSERT_TRUE(cluster.start(3)) << cluster.diagnostics(3);
    ASSERT_TRUE(cluster.wait_converged(20'000));
    for (uint32_t id = 1; id <= 3; id++) {
        auto rows = cluster.query(id, "select v from t");
        EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), acknowledged) << "node " << id;
    }
}

}  // namespace
}  // namespace qv::test
