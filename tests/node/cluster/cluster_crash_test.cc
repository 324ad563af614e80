// Nodes in child processes: a leader SIGKILLed in the middle of its writes,
// and the transport rebuild ended at each of its failpoints; the survivors
// keep every acknowledged write, and every node restarts cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/store/data_dir.h"
#include "engine/store/registry.h"
#include "node/runtime/parked_messages.h"
#include "platform/clock.h"
#include "platform/failpoint.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

void report(int fd, const std::string& line) {
    const std::string text = line + "\n";
    (void)::write(fd, text.data(), text.size());
}

bool is_leader(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    return paxos_is_leader(*node.engine->core);
}

// Node 3 runs in a child process and writes through its own engine while it
// leads, telling the parent each acknowledged row; the parent kills it.
TEST(ClusterCrash, SigkilledLeaderIsReplacedAndEveryAcknowledgedWriteSurvives) {
    ClusterOptions options;
    options.tick_ms = 25;
    Cluster cluster(options);
    // Only the child campaigns until it leads.
    cluster.hold_campaigns({1, 2});
    ChildNode child(cluster.settings(3), [](NodeRuntime& node, int fd) {
        report(fd, "serving");
        const uint64_t deadline = platform::monotonic_ms() + 30'000;
        while (!is_leader(node) && platform::monotonic_ms() < deadline) platform::sleep_ms(5);
        if (!is_leader(node)) {
            report(fd, "not-leader");
            return;
        }
        report(fd, "leading");
        // A slow build may miss a heartbeat: the child steps down, and the
        // same statement is written again once it leads again.
        auto write_again = [&](const std::string& sql) {
            Result<uint64_t> written = fail(Error::NotLeader);
            for (uint64_t give_up = platform::monotonic_ms() + 20'000;;) {
                written = write_through_runtime(node, sql, 5'000);
                const bool again = !written && (written.error() == Error::Ambiguous ||
                                                written.error() == Error::NotLeader ||
                                                written.error() == Error::LeaderNotReady);
                if (!again || platform::monotonic_ms() >= give_up) return written;
                platform::sleep_ms(5);
            }
        };
        Result<uint64_t> table = write_again("create table if not exists t(v text)");
        if (!table) {
            report(fd, std::string("failed ") + std::string(error_name(table.error())));
            return;
        }
        for (int i = 0; i < 100'000; i++) {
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
    std::optional<std::string> line;
    ASSERT_TRUE(cluster.wait_for_chosen_leader([&] { return (line = child.read_line(50)).has_value(); }))
        << "the child never led";
    ASSERT_EQ(line, std::optional<std::string>("leading"));

    std::set<std::string> acknowledged;
    while (acknowledged.size() < 20) {
        line = child.read_line(20'000);
        ASSERT_TRUE(line.has_value()) << "the child stopped reporting";
        ASSERT_EQ(line->rfind("ack ", 0), 0u) << *line;
        acknowledged.insert(line->substr(4));
    }
    child.kill_now();
    // The others take over by themselves.
    cluster.release_campaigns();
    // Whatever the child acknowledged before it died counts too.
    while (std::optional<std::string> line = child.read_line(200))
        if (line->rfind("ack ", 0) == 0) acknowledged.insert(line->substr(4));
    EXPECT_EQ(child.wait_exit(), -1);

    // How soon is the failover benchmark's to show; a crowded machine may
    // take seconds.
    std::optional<uint32_t> new_leader = cluster.wait_for_leader(15'000, 3);
    ASSERT_TRUE(new_leader.has_value()) << "no leader 15 s after the old one was killed";
    ASSERT_TRUE(cluster.write("insert into t values ('after')"));
    acknowledged.insert("after");
    ASSERT_TRUE(cluster.wait_converged());
    for (uint32_t id : {1u, 2u}) {
        auto rows = cluster.query(id, "select v from t");
        std::set<std::string> present(rows.begin(), rows.end());
        for (const std::string& value : acknowledged) EXPECT_TRUE(present.contains(value)) << id << ": " << value;
    }

    // The killed leader restarts from its own directory and converges.
    ASSERT_TRUE(cluster.start(3)) << cluster.diagnostics(3);
    ASSERT_TRUE(cluster.wait_converged(20'000));
    auto rows = cluster.query(3, "select v from t");
    std::set<std::string> present(rows.begin(), rows.end());
    for (const std::string& value : acknowledged) EXPECT_TRUE(present.contains(value)) << value;
}

class FollowerPayloadFailpoint : public ::testing::TestWithParam<std::string_view> {};

// Node 1 runs in a child process, ended at a step of storing a received
// payload while the leader needs it for a majority (the third member is
// stopped). The writes wait, are decided once node 1 restarts from its
// directory and takes the payloads anew, and stay whole when the leader is
// gone and the member that never saw them learns them from node 1 alone.
TEST_P(FollowerPayloadFailpoint, LosesNothingAcknowledgedAndRestartsCleanly) {
    ClusterOptions options;
    options.tick_ms = 25;
    Cluster cluster(options);
    const std::string name(GetParam());
    // Slow ticks keep the child from campaigning while the others elect.
    NodeSettings slow = cluster.settings(1);
    slow.tick_ms = 1'000;
    ChildNode child(slow, [&](NodeRuntime&, int fd) {
        platform::arm_failpoint(name);
        report(fd, "armed");
        const uint64_t deadline = platform::monotonic_ms() + 30'000;
        while (platform::monotonic_ms() < deadline) platform::sleep_ms(10);
        report(fd, "survived");
    });
    ASSERT_EQ(child.read_line(10'000), std::optional<std::string>("armed"));
    // Node 3 leaves the election to node 2.
    cluster.hold_campaigns({3});
    ASSERT_TRUE(cluster.start(2));
    ASSERT_TRUE(cluster.start(3));
    ASSERT_TRUE(cluster.wait_for_chosen_leader([&] { return cluster.view(2).leader; }));
    // Node 2 leads with the child as its only follower; node 3 sees none of
    // the writes.
    ASSERT_TRUE(cluster.stop(3));
    cluster.release_campaigns();
    NodeRuntime* leading = nullptr;
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(2, [&](NodeRuntime& node) {
            if (paxos_is_leader(*node.engine->core)) leading = &node;
        });
        return leading != nullptr;
    }));

    // The first write sends node 1 a payload. It goes straight through the
    // leader's runtime, which stays up until the writer is joined: the
    // harness looks for a leader that a majority of its own nodes knows,
    // and the child is not one of them. Its leader steps down when the child
    // ends, so its outcome is left open.
    std::thread writer([&] { (void)write_through_runtime(*leading, "create table t(v blob)", 30'000); });
    const int exit_code = child.wait_exit(20'000);
    if (exit_code != platform::kFailpointExitCode) {
        child.kill_now();
        writer.join();
        FAIL() << "the child ended with " << exit_code;
    }
    const bool restarted = cluster.start(1);
    writer.join();
    ASSERT_TRUE(restarted) << cluster.diagnostics(1);
    // Acknowledged by node 2 and the restarted node 1 together.
    ASSERT_TRUE(cluster.write("create table if not exists t(v blob)"));
    ASSERT_TRUE(cluster.write("insert into t values (randomblob(300000))"));
    // The restarted store left no temporary file, and counts what it holds.
    const std::filesystem::path payloads =
        std::filesystem::path(cluster.settings(1).data_dir) / data_dir_name::kPayloads;
    uint64_t on_disk = 0;
    for (const auto& sub : std::filesystem::directory_iterator(payloads))
        for (const auto& f : std::filesystem::directory_iterator(sub.path())) {
            EXPECT_FALSE(is_temporary_name(f.path().filename().string())) << f.path();
            on_disk += f.file_size();
        }
    cluster.with_node(1, [&](NodeRuntime& node) { EXPECT_EQ(node.engine->payloads.retained_bytes(), on_disk); });

    ASSERT_TRUE(cluster.stop(2));
    ASSERT_TRUE(cluster.start(3));
    EXPECT_TRUE(wait_until(
        [&] { return cluster.query(3, "select length(v) from t") == std::vector<std::string>{"300000"}; }, 20'000))
        << cluster.diagnostics(3);
}

INSTANTIATE_TEST_SUITE_P(EachStep, FollowerPayloadFailpoint,
                         ::testing::Values(platform::failpoint::kAfterPayloadFileSync,
                                           platform::failpoint::kAfterPayloadMove,
                                           platform::failpoint::kAfterPayloadReceived,
                                           platform::failpoint::kAfterPayloadAck),
                         [](const auto& info) { return std::string(info.param); });

// A decided registry that adds a read-replica on a port nobody serves: the
// ticker must rebuild the transport for it.
void add_replica_to_registry(NodeRuntime& node, uint16_t port) {
    Engine& engine = *node.engine;
    std::vector<RegistryMember> members(engine.registry->member_list().begin(), engine.registry->member_list().end());
    members.push_back(*parse_member_endpoint(2, NodeRole::ReadReplica, "127.0.0.1:" + std::to_string(port)));
    engine.registry = *registry_build(engine.database_id, engine.registry->configuration_id + 1, members);
}

ClusterOptions single_node() {
    ClusterOptions options;
    options.voters = 1;
    options.tick_ms = 10;
    return options;
}

class TransportRebuildFailpoint : public ::testing::TestWithParam<std::string_view> {};

TEST_P(TransportRebuildFailpoint, EndsTheProcessAndTheNodeRestartsCleanly) {
    Cluster cluster(single_node());
    const uint16_t port = unused_loopback_port();
    const std::string name(GetParam());
    ChildNode child(cluster.settings(1), [&](NodeRuntime& node, int fd) {
        platform::arm_failpoint(name);
        {
            std::lock_guard lock(node.mutex);
            add_replica_to_registry(node, port);
        }
        report(fd, "changed");
        const uint64_t deadline = platform::monotonic_ms() + 10'000;
        while (platform::monotonic_ms() < deadline) platform::sleep_ms(10);
        report(fd, "survived");
    });
    EXPECT_EQ(child.read_line(10'000), std::optional<std::string>("changed"));
    EXPECT_EQ(child.wait_exit(15'000), platform::kFailpointExitCode);

    ASSERT_TRUE(cluster.start(1)) << cluster.diagnostics(1);
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(v)"));
    ASSERT_TRUE(cluster.write("insert into t values (1)"));
    EXPECT_EQ(cluster.query(1, "select count(*) from t"), std::vector<std::string>{"1"});
}

INSTANTIATE_TEST_SUITE_P(EachFailpoint, TransportRebuildFailpoint,
                         ::testing::Values(platform::failpoint::kBeforeTransportSwap,
                                           platform::failpoint::kAfterTransportTeardown,
                                           platform::failpoint::kAfterTransportSwap),
                         [](const auto& info) { return std::string(info.param); });

// Without a failpoint the rebuild swaps in links for the new members, drops
// what was parked under the old configuration and forgets which new member
// announced the old registry.
TEST(TransportRebuild, SwapsLinksForTheNewMembershipAndClearsParkedMessages) {
    Cluster cluster(single_node());
    ASSERT_TRUE(cluster.start(1));
    const uint16_t port = unused_loopback_port();
    cluster.with_node(1, [&](NodeRuntime& node) {
        PaxosMessage message;
        message.kind = MessageKind::commit;
        park_message_for_payload(node.parked, node.engine->configuration_id, Digest{1}, message, 7);
        node.replacement_activated = {7, true, node.engine->configuration_id};
        add_replica_to_registry(node, port);
    });
    bool rebuilt = wait_until([&] {
        bool done = false;
        cluster.with_node(1, [&](NodeRuntime& node) {
            done = node.transport.members.size() == 2 && node.links.size() == 1 && node.links[0]->peer_id == 2 &&
                   node.links[0]->started;
        });
        return done;
    });
    ASSERT_TRUE(rebuilt);
    cluster.with_node(1, [&](NodeRuntime& node) {
        EXPECT_TRUE(node.parked.empty());
        EXPECT_FALSE(node.replacement_activated.present);
        EXPECT_EQ(node.transport_history.size(), 2u);
        EXPECT_EQ(node.transport_config_id, node.engine->registry->configuration_id);
    });
    ASSERT_TRUE(cluster.stop(1));
}

}  // namespace
}  // namespace qv::test
