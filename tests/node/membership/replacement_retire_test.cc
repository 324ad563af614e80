// A voter replaced while it was down retires once it runs again, although
// the members of the next configuration no longer count it as one of
// theirs: it learns from them how its configuration ended. A leader that
// replaces itself and is killed before it hears the stop sign decided comes
// back holding it as accepted only; a new member stopped after it joined,
// and replaced in turn meanwhile, comes back knowing nothing of it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/store/registry_format.h"
#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "platform/clock.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

// Whether the node has accepted a stop sign it has not seen decided.
bool holds_undecided_stop(const NodeRuntime& node) {
    const PaxosCore& core = *node.engine->core;
    if (core.decided_stop_present) return false;
    for (const WindowSlot& w : core.window)
        if (w.slot != 0 && w.accepted && !w.decided && w.accepted_value.is_stop()) return true;
    return false;
}

// Submits the replacement on whichever of `ids` leads, from its decided
// configuration, with transient refusals retried.
Status submit_on_leader(Cluster& cluster, const std::vector<uint32_t>& ids, ReplacementArgs& args) {
    Status submitted = fail(Error::NotLeader);
    wait_until(
        [&] {
            for (uint32_t id : ids)
                cluster.with_node(id, [&](NodeRuntime& node) {
                    if (!paxos_is_leader(*node.engine->core) || !node.engine->registry) return;
                    args.expected_configuration_id = node.engine->registry->configuration_id;
                    submitted = submit_replacement(*node.engine, args);
                    node_pump(node);
                });
            return !transient_refusal(submitted);
        },
        30'000);
    return submitted;
}

class ReplacementRetireOver : public ::testing::TestWithParam<ClusterTransport> {};

TEST_P(ReplacementRetireOver, ALeaderReplacedAndKilledBeforeTheDecisionRetiresAfterItsRestart) {
    ClusterOptions options;
    options.transport = GetParam();
    Cluster cluster(options);
    const uint16_t port = unused_loopback_port();
    // Only node 3 campaigns until it leads; it replaces itself by node 4,
    // which never starts: nodes 1 and 2 are the quorum of the next
    // configuration.
    cluster.hold_campaigns({1, 2});
    ChildNode child(cluster.settings(3), [&](NodeRuntime& node, int fd) {
        report(fd, "serving");
        if (!lead_and_write_first(node, fd)) return;
        ReplacementArgs args{1, 0, 3, 4, "127.0.0.1:" + std::to_string(port)};
        const uint64_t deadline = platform::monotonic_ms() + 20'000;
        // The node mutex stays held from the proposal on: the accepts leave
        // on the links, but the answers that would decide the stop sign here
        // wait for the mutex until the kill.
        std::unique_lock lock(node.mutex);
        Status submitted = fail(Error::NotLeader);
        for (;;) {
            if (paxos_is_leader(*node.engine->core) && node.engine->registry) {
                args.expected_configuration_id = node.engine->registry->configuration_id;
                submitted = submit_replacement(*node.engine, args);
            }
            if (!transient_refusal(submitted) || platform::monotonic_ms() >= deadline) break;
            lock.unlock();
            platform::sleep_ms(5);
            lock.lock();
        }
        node_pump(node);
        report(fd, submitted ? "submitted" : std::string("failed ") + std::string(error_name(submitted.error())));
        const uint64_t kill_by = platform::monotonic_ms() + 60'000;
        while (platform::monotonic_ms() < kill_by) platform::sleep_ms(10);
    });
    ASSERT_EQ(start_beside_leading_child(cluster, child), "");
    ASSERT_EQ(child.read_line(30'000), std::optional<std::string>("submitted"));
    uint64_t first = 0;
    cluster.with_node(1, [&](NodeRuntime& node) { first = node.engine->configuration_id; });
    // With one of the others it makes a quorum that accepted the stop sign,
    // which the next leader therefore decides; the leader never heard so.
    ASSERT_TRUE(wait_until([&] {
        bool accepted = false;
        for (uint32_t id : {1u, 2u})
            cluster.with_node(id, [&](NodeRuntime& node) { accepted = accepted || holds_undecided_stop(node); });
        return accepted;
    }));
    child.kill_now();
    ASSERT_EQ(child.wait_exit(), -1);
    cluster.release_campaigns();

    // The two others decide the stop sign and move on without node 3.
    auto moved = [&](uint32_t id) {
        bool done = false;
        cluster.with_node(id, [&](NodeRuntime& node) {
            done = node.engine->configuration_id == first + 1 && !node.engine->sealed();
        });
        return done;
    };
    ASSERT_TRUE(wait_until([&] { return moved(1) && moved(2); }, 30'000))
        << cluster.diagnostics(1) << cluster.diagnostics(2);
    ASSERT_TRUE(cluster.write("insert into t values (1)", 30'000));

    // Restarted, the old leader holds the stop sign as accepted only.
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(cluster.start(3));
    bool undecided = false;
    cluster.with_node(3, [&](NodeRuntime& node) { undecided = holds_undecided_stop(node) && node.engine->sealed(); });
    EXPECT_TRUE(undecided) << "the restarted leader already knew the decision";
    auto retired = [&] {
        bool done = false;
        cluster.with_node(3, [&](NodeRuntime& node) { done = node.retired; });
        return done;
    };
    EXPECT_TRUE(wait_until(retired, 30'000)) << "the replaced leader did not retire";
    // The operation it started is complete: its pending record is gone.
    EXPECT_FALSE(std::filesystem::exists(cluster.settings(3).data_dir + "/PENDING-OP"));

    // Until it learned, it said once why it could not complete the change.
    ASSERT_TRUE(cluster.stop(3));
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    for (size_t at = log.find("membership completion failed"); at != std::string::npos;
         at = log.find("membership completion failed", at + 1))
        warnings++;
    EXPECT_LE(warnings, 1u) << log.substr(0, 4000);

    // Retired it stays, after another restart too.
    ASSERT_TRUE(cluster.start(3));
    EXPECT_TRUE(wait_until(retired, 10'000)) << "the replaced leader came back unretired";
    cluster.stop_all();
}

// Plain, and with the certificates that name each member to the others.
INSTANTIATE_TEST_SUITE_P(Transports, ReplacementRetireOver,
                         ::testing::Values(ClusterTransport::insecure_tcp, ClusterTransport::mutual_tls),
                         [](const auto& info) { return std::string(cluster_transport_name(info.param)); });

TEST(ReplacementRetire, ANewMemberReplacedWhileDownRetiresAfterItsRestart) {
    Cluster cluster(ClusterOptions{});
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(x)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    const std::optional<uint32_t> leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    const uint32_t old_node = *leader % 3 + 1;
    const std::vector<uint32_t> staying{*leader, 6 - *leader - old_node};
    uint64_t first = 0;
    cluster.with_node(*leader, [&](NodeRuntime& node) { first = node.engine->configuration_id; });
    auto at = [&](uint64_t configuration) {
        bool all = true;
        for (uint32_t id : staying)
            cluster.with_node(id, [&](NodeRuntime& node) {
                all = all && node.engine->configuration_id == configuration && !node.engine->sealed();
            });
        return all;
    };

    // Node 4 replaces a follower and joins.
    const uint16_t port = unused_loopback_port();
    ReplacementArgs args{1, 0, old_node, 4, "127.0.0.1:" + std::to_string(port)};
    Status submitted = submit_on_leader(cluster, staying, args);
    ASSERT_TRUE(submitted) << error_name(submitted.error());
    ASSERT_TRUE(wait_until([&] { return at(first + 1); }, 30'000));
    Digest digest{};
    DatabaseId database{};
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        digest = compute_registry_digest(*node.engine->registry);
        database = node.engine->database_id;
    });
    const TempDir dir;
    write_join(dir.path(), database, first + 1, digest);
    const NodeSettings settings = joiner_settings(cluster.settings(*leader), 4, port, dir.path());
    auto joiner = std::make_unique<ObservedNode>(settings);
    ASSERT_TRUE(joiner->start()) << joiner->diagnostics();
    ASSERT_TRUE(wait_until(
        [&] {
            bool joined = false;
            joiner->with([&](NodeRuntime& node) {
                joined = node.engine->configuration_id == first + 1 && node.engine->applied.applied_slot > 0;
            });
            return joined;
        },
        30'000))
        << joiner->diagnostics();
    joiner.reset();

    // While it is down, node 5 replaces it.
    ReplacementArgs again{2, 0, 4, 5, "127.0.0.1:" + std::to_string(unused_loopback_port())};
    submitted = submit_on_leader(cluster, staying, again);
    ASSERT_TRUE(submitted) << error_name(submitted.error());
    ASSERT_TRUE(wait_until([&] { return at(first + 2); }, 30'000));
    ASSERT_TRUE(cluster.write("insert into t values (1)", 30'000));

    joiner = std::make_unique<ObservedNode>(settings);
    ASSERT_TRUE(joiner->start()) << joiner->diagnostics();
    EXPECT_TRUE(wait_until(
        [&] {
            bool retired = false;
            joiner->with([&](NodeRuntime& node) { retired = node.retired; });
            return retired;
        },
        30'000))
        << "the replaced new member did not retire";
    joiner.reset();
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
