// A membership change that completes on a member while a read runs there
// does not wait for the read, and goes without its snapshot. On an idle
// cluster no write would ever make a checkpoint due after that: the member
// takes the change's snapshot once its reads are idle, and reports its trim
// anchor in the new configuration.
#include <gtest/gtest.h>

#include <string>

#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "node/runtime/trim_anchors.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

TEST(ChangeSnapshot, AChangeCompletedBesideAReadIsAnchoredOnceTheReadEnds) {
    Cluster cluster(ClusterOptions{});
    HeldRead read;
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(x)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));

    // The read runs on the leader, whose write connection is open: the
    // change's snapshot would fold its WAL. The third voter gives way to
    // node 4, which never starts: the leader and `other` make the new
    // configuration, and `other` keeps the trim anchors the leader reports.
    uint32_t member = 0;
    // A write of the member's own, then its checkpoint up to it, so that
    // only the change could make another due; then the read. False when the
    // member does not lead.
    auto anchor_then_read = [&] {
        if (!cluster.write_on(member, "insert into t values (1)", 10'000)) return false;
        cluster.with_node(member, [](NodeRuntime& node) { node.engine->anchor_time_ns = 1; });
        const bool anchored = wait_until([&] {
            bool done = false;
            cluster.with_node(member, [&](NodeRuntime& node) {
                const AppliedState& a = node.engine->applied;
                done = a.barrier_last_write_slot == a.last_write_slot && !node.engine->image_busy;
            });
            return done;
        }, 30'000);
        bool reading = false;
        cluster.with_node(member, [&](NodeRuntime& node) { reading = start_held_read(node, read); });
        return anchored && reading;
    };
    uint64_t configuration = 0;
    ReplacementArgs args{1, 0, 0, 4, "127.0.0.1:" + std::to_string(unused_loopback_port())};
    Status submitted = fail(Error::NotLeader);
    // Submitted on whichever voter leads, which the read runs on.
    ASSERT_TRUE(wait_until([&] {
        const std::optional<uint32_t> leading = cluster.wait_for_leader(30'000);
        if (!leading) return false;
        if (*leading != member) {
            read.end();
            member = *leading;
            if (!anchor_then_read()) return false;
        }
        args.old_node_id = (member + 1) % 3 + 1;  // neither `member` nor `other`
        cluster.with_node(member, [&](NodeRuntime& node) {
            configuration = node.engine->configuration_id;
            args.expected_configuration_id = node.engine->registry ? node.engine->registry->configuration_id : 0;
            submitted = submit_replacement(*node.engine, args);
            node_pump(node);
        });
        return !transient_refusal(submitted);
    }, 60'000));
    ASSERT_TRUE(submitted) << error_name(submitted.error());
    const uint32_t other = member % 3 + 1;

    // The stop sign that began the new configuration on the member, which
    // completed the change beside the read: no snapshot, nor a job taking one.
    uint64_t stop_slot = 0;
    bool snapshot_skipped = false;
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(member, [&](NodeRuntime& node) {
            const Engine& e = *node.engine;
            if (e.configuration_id <= configuration) return;
            const auto start = node.stop_sign_slots.find(e.configuration_id);
            if (start == node.stop_sign_slots.end()) return;
            stop_slot = start->second;
            snapshot_skipped = e.applied.durable_state_slot < stop_slot && !e.image_busy;
        });
        return stop_slot != 0;
    }, 30'000)) << cluster.diagnostics(member);
    ASSERT_TRUE(snapshot_skipped) << "the change took its snapshot beside the read";
    // New reads are held back for the snapshot the change owes.
    EXPECT_TRUE(wait_until([&] {
        bool held = false;
        cluster.with_node(member, [&](NodeRuntime& node) {
            held = node.engine->sql.read_pool.holding(ReadHold::checkpoint);
        });
        return held;
    })) << "no checkpoint waits for the read";

    read.end();
    // No write follows: the snapshot and the report come of the change alone.
    auto reported = [&] {
        bool seen = false;
        cluster.with_node(other, [&](NodeRuntime& node) {
            const TrimAnchorReport* r =
                find_trim_anchor_report(node.trim_reports, member, node.engine->configuration_id);
            seen = node.engine->configuration_id > configuration && r != nullptr && r->checkpoint_slot >= stop_slot;
        });
        return seen;
    };
    EXPECT_TRUE(wait_until(reported, 30'000)) << cluster.diagnostics(member);
    cluster.with_node(member, [&](NodeRuntime& node) {
        EXPECT_GE(node.engine->applied.durable_state_slot, stop_slot);
        EXPECT_FALSE(node.engine->sql.read_pool.holding());
    });
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
