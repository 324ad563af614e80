// A member's trim-anchor report can be lost on its way: the link to a voter
// down as it went out, or the voter not yet in the configuration the report
// names. On an idle cluster no later checkpoint would send another, and the
// trim would stop for good: the member sends it again until the trim
// reaches its anchor.
#include <gtest/gtest.h>

#include <optional>

#include "node/runtime/trim_anchors.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

TEST(TrimReport, AReportLostOnItsWayIsSentAgain) {
    Cluster cluster(ClusterOptions{});
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(x)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    const std::optional<uint32_t> leader = cluster.wait_for_leader(30'000);
    ASSERT_TRUE(leader);
    const uint32_t member = *leader % 3 + 1;

    // The follower alone checkpoints what it applied: its anchor is above
    // the trim, which waits for the others' anchors.
    uint64_t anchor = 0;
    cluster.with_node(member, [](NodeRuntime& node) { node.engine->anchor_time_ns = 1; });
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(member, [&](NodeRuntime& node) {
            const AppliedState& a = node.engine->applied;
            if (a.last_write_slot != 0 && a.barrier_last_write_slot == a.last_write_slot) anchor = a.durable_state_slot;
        });
        return anchor != 0;
    }, 30'000));
    auto leader_holds_report = [&] {
        bool held = false;
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            const TrimAnchorReport* r =
                find_trim_anchor_report(node.trim_reports, member, node.engine->configuration_id);
            held = r != nullptr && r->checkpoint_slot == anchor;
        });
        return held;
    };
    ASSERT_TRUE(wait_until(leader_holds_report, 30'000));

    // Lost on its way: the leader never had it.
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        for (TrimAnchorReport& r : node.trim_reports)
            if (r.node_id == member) r.present = false;
    });
    ASSERT_FALSE(leader_holds_report());
    // No write follows.
    EXPECT_TRUE(wait_until(leader_holds_report, 30'000)) << cluster.diagnostics(member);
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
