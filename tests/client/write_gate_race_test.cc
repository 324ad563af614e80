// A write running outside the node mutex owns the write connection and its
// saved error: writers queued behind it that are answered meanwhile (here by
// a leadership change) never touch them. Meant for ThreadSanitizer, which
// sees every access of the connection from both sides.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/server/request_loop.h"
#include "client/server/write_path.h"
#include "engine/sql/sqlite_connection.h"
#include "node/runtime/node_runtime.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

size_t queued(Cluster& cluster, uint32_t id) {
    size_t n = 0;
    cluster.with_node(id, [&](NodeRuntime& node) {
        for (GateWaiter* w = node.client_waits.gate.head; w != nullptr; w = w->next) n++;
    });
    return n;
}

TEST(ClientWriteGateRace, WritersAnsweredWhileAWriteRunsLeaveItsConnectionAlone) {
    ClusterOptions options;
    options.client_server = serve_client_connection;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> leader;
    ASSERT_TRUE(wait_until(
        [&] {
            leader = cluster.wait_for_leader();
            if (!leader) return false;
            auto c = ProtocolClient::dial(cluster.settings(*leader));
            auto a = c ? c->request(R"j({"op":"exec","sql":"create table if not exists w(v text)"})j")
                       : Result<std::string>(fail(Error::ConnectionRefused));
            return a && answer_ok(*a);
        },
        120'000));
    NodeRuntime* node = nullptr;
    cluster.with_node(*leader, [&](NodeRuntime& n) { node = &n; });
    ASSERT_NE(node, nullptr);

    // The gate's holder uses the connection outside the mutex, as a write's
    // statements do, until the queued writers have had their answers.
    std::atomic<bool> running = false, finish = false;
    auto holder = std::async(std::launch::async, [&] {
        return run_client_write(*node, [&](Engine& engine) -> Result<ExecAnswer> {
            engine.write_executing = true;
            engine.write_hooks.release();
            running = true;
            sqlite3* connection = engine.sql.write_connection().value();
            for (const uint64_t until = platform::monotonic_ms() + 60'000;
                 !finish && platform::monotonic_ms() < until;) {
                (void)exec_sql(connection, "select count(*) from w");
                (void)exec_sql(connection, "select * from no_such_table");
            }
            engine.write_hooks.retake();
            engine.write_executing = false;
            return fail(Error::LeaderNotReady);
        });
    });
    ASSERT_TRUE(wait_until([&] { return running.load(); }));
    auto queued_writer = [&] {
        return std::async(std::launch::async, [&] {
            return run_client_write(*node, [](Engine&) -> Result<ExecAnswer> { return ExecAnswer{}; });
        });
    };
    auto second = queued_writer();
    auto third = queued_writer();
    ASSERT_TRUE(wait_until([&] { return queued(cluster, *leader) == 2; }));
    // Without its followers the leader steps down, which answers the queue.
    for (uint32_t id = 1; id <= cluster.size(); id++) {
        if (id == *leader) continue;
        ASSERT_TRUE(cluster.stop(id));
    }
    for (auto* writer : {&second, &third}) {
        ASSERT_EQ(writer->wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto answer = writer->get();
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().error == Error::LeadershipChanged || answer.error().error == Error::NotLeader)
            << error_name(answer.error().error);
    }
    finish = true;
    auto held = holder.get();
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().error, Error::LeaderNotReady);
}

}  // namespace
}  // namespace qv::test
