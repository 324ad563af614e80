// A leader ended at each failpoint of a voter replacement, in a child
// process. After its restart the replacement is either in every member's
// registry or in none: a repeated request finishes it, and the pending
// record is gone once it completed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "engine/store/data_dir.h"
#include "node/pump/node_pump.h"
#include "node/membership/voter_replacement.h"
#include "platform/clock.h"
#include "platform/failpoint.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Node 1 is replaced by node 4, which never starts: nodes 2 and 3 are the
// quorum of the next configuration.
ReplacementArgs replacement(uint64_t expected_configuration_id) {
    return ReplacementArgs{1, expected_configuration_id, 1, 4, "127.0.0.1:" + std::to_string(unused_loopback_port())};
}

// Submits on `node` while it leads, with transient refusals retried.
Status submit_while_leading(NodeRuntime& node, ReplacementArgs& args, uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        Status submitted = fail(Error::NotLeader);
        {
            std::lock_guard lock(node.mutex);
            if (paxos_is_leader(*node.engine->core) && node.engine->registry) {
                args.expected_configuration_id = node.engine->registry->configuration_id;
                submitted = submit_replacement(*node.engine, args);
                node_pump(node);
            }
        }
        if (!transient_refusal(submitted) || platform::monotonic_ms() >= deadline) return submitted;
        platform::sleep_ms(5);
    }
}

struct RegistryState {
    uint64_t configuration_id = 0;
    bool lists_old = false;
    bool lists_new = false;
};

RegistryState registry_state(Cluster& cluster, uint32_t id) {
    RegistryState r;
    cluster.with_node(id, [&](NodeRuntime& node) {
        if (!node.engine->registry) return;
        r.configuration_id = node.engine->registry->configuration_id;
        for (const RegistryMember& m : node.engine->registry->member_list()) {
            r.lists_old = r.lists_old || m.node_id == 1;
            r.lists_new = r.lists_new || m.node_id == 4;
        }
    });
    return r;
}

class ReplacementCrash : public ::testing::TestWithParam<std::string_view> {};

TEST_P(ReplacementCrash, LeaderEndedAtAFailpointFinishesOrAbandonsWhole) {
    const std::string failpoint(GetParam());
    ClusterOptions options;
    Cluster cluster(options);
    const uint16_t port = unused_loopback_port();
    // Only node 3 campaigns until it leads.
    cluster.hold_campaigns({1, 2});
    ChildNode child(cluster.settings(3), [&](NodeRuntime& node, int fd) {
        report(fd, "serving");
        if (!lead_and_write_first(node, fd)) return;
        ReplacementArgs args = replacement(0);
        args.endpoint = "127.0.0.1:" + std::to_string(port);
        platform::arm_failpoint(failpoint);
        Status submitted = submit_while_leading(node, args, 20'000);
        report(fd, submitted ? "submitted" : std::string("failed ") + std::string(error_name(submitted.error())));
    });
    ASSERT_EQ(start_beside_leading_child(cluster, child), "");
    EXPECT_EQ(child.read_line(30'000), std::nullopt) << "the child passed the failpoint";
    ASSERT_EQ(child.wait_exit(), 137);
    cluster.release_campaigns();

    ASSERT_TRUE(cluster.start(3));
    // The configuration the change starts from, unless the restarted
    // cluster already finished it.
    const uint64_t first = registry_state(cluster, 2).configuration_id;
    ASSERT_NE(first, 0u);
    // A repeated request finishes it, wherever it stopped: on a leader that
    // has it pending or proposed, on one that never heard of it, or on the
    // voter being replaced.
    ReplacementArgs args = replacement(first);
    args.endpoint = "127.0.0.1:" + std::to_string(port);
    auto finished = [&] {
        RegistryState two = registry_state(cluster, 2), three = registry_state(cluster, 3);
        return two.configuration_id == three.configuration_id && two.lists_new && !two.lists_old && three.lists_new &&
               !three.lists_old;
    };
    ASSERT_TRUE(wait_until(
        [&] {
            if (finished()) return true;
            for (uint32_t id = 1; id <= 3; id++) {
                cluster.with_node(id, [&](NodeRuntime& node) {
                    if (!paxos_is_leader(*node.engine->core) || !node.engine->registry ||
                        node.engine->registry->configuration_id != first)
                        return;
                    args.expected_configuration_id = first;
                    (void)submit_replacement(*node.engine, args);
                    node_pump(node);
                });
            }
            return finished();
        },
        30'000));
    // Exactly one change, the one asked for.
    cluster.with_node(2, [&](NodeRuntime& node) {
        const Registry& r = *node.engine->registry;
        ASSERT_EQ(r.history_count, 1u);
        EXPECT_EQ(r.history_entry(0).operation_id, 1u);
        EXPECT_EQ(r.history_entry(0).resulting_configuration_id, r.history_entry(0).expected_configuration_id + 1);
        EXPECT_EQ(r.history_entry(0).resulting_configuration_id, r.configuration_id);
    });

    // Completed everywhere it was pending: no record is left behind.
    EXPECT_TRUE(wait_until([&] {
        return !std::filesystem::exists(cluster.settings(3).data_dir + "/PENDING-OP") &&
               !std::filesystem::exists(cluster.settings(2).data_dir + "/PENDING-OP");
    })) << [&] {
        std::string s;
        for (uint32_t id = 2; id <= 3; id++)
            cluster.with_node(id, [&](NodeRuntime& node) {
                s += "node " + std::to_string(id) + " config " + std::to_string(node.engine->configuration_id) +
                     " sealed " + std::to_string(node.engine->sealed()) + " pending " +
                     std::to_string(std::filesystem::exists(cluster.settings(id).data_dir + "/PENDING-OP")) + "\n";
            });
        return s;
    }();
}

INSTANTIATE_TEST_SUITE_P(EachFailpoint, ReplacementCrash,
                         ::testing::Values(platform::failpoint::kAfterPendingOp,
                                           platform::failpoint::kAfterReplacementSubmission,
                                           platform::failpoint::kAfterReplacementProposed),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace qv::test
