// A voter replacement on a cluster that has elected its leader but taken no
// write yet: no member holds a database image, and the change must complete
// without one; every member of the next configuration keeps running and
// takes writes there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

TEST(ReplacementUnwritten, AChangeBeforeTheFirstWriteCompletesAndEveryMemberKeepsRunning) {
    Cluster cluster(ClusterOptions{});
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    uint32_t leader = 0;
    uint64_t configuration = 0;
    // A follower gives way to node 4, which never starts: the leader and the
    // remaining follower make the next configuration.
    ReplacementArgs args{1, 0, 0, 4, "127.0.0.1:" + std::to_string(unused_loopback_port())};
    Status submitted = fail(Error::NotLeader);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::optional<uint32_t> leading = cluster.wait_for_leader(30'000);
            if (!leading) return false;
            leader = *leading;
            args.old_node_id = leader % 3 + 1;
            cluster.with_node(leader, [&](NodeRuntime& node) {
                configuration = node.engine->configuration_id;
                args.expected_configuration_id = node.engine->registry ? node.engine->registry->configuration_id : 0;
                submitted = submit_replacement(*node.engine, args);
                node_pump(node);
            });
            return !transient_refusal(submitted);
        },
        60'000));
    ASSERT_TRUE(submitted) << error_name(submitted.error());
    const uint32_t other = 6 - leader - args.old_node_id;
    for (uint32_t id : {leader, other})
        EXPECT_FALSE(std::filesystem::exists(cluster.settings(id).data_dir + "/current.db"))
            << "node " << id << " held an image before any write";

    // Both remaining members complete the change, the replaced one retires.
    auto moved = [&](uint32_t id) {
        bool done = false;
        cluster.with_node(id, [&](NodeRuntime& node) {
            done = node.engine->configuration_id == configuration + 1 && !node.engine->sealed();
        });
        return done;
    };
    EXPECT_TRUE(wait_until([&] { return moved(leader) && moved(other); }, 30'000))
        << cluster.diagnostics(leader) << cluster.diagnostics(other);
    EXPECT_TRUE(wait_until([&] {
        bool retired = false;
        cluster.with_node(args.old_node_id, [&](NodeRuntime& node) { retired = node.retired; });
        return retired;
    })) << "the replaced voter did not retire";

    // The first write of the new configuration needs both of them.
    auto written = cluster.write("create table t(x)", 30'000);
    ASSERT_TRUE(written) << error_name(written.error()) << cluster.diagnostics(leader) << cluster.diagnostics(other);
    EXPECT_TRUE(wait_until([&] {
        uint64_t applied = 0;
        cluster.with_node(other, [&](NodeRuntime& node) { applied = node.engine->applied.applied_slot; });
        return applied >= written->slot;
    }));
    for (uint32_t id : {leader, other}) {
        bool failed = true;
        EXPECT_TRUE(cluster.with_node(id, [&](NodeRuntime& node) { failed = node.failed; }))
            << "node " << id << " stopped: " << cluster.diagnostics(id);
        EXPECT_FALSE(failed) << "node " << id << ": " << cluster.diagnostics(id);
    }
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
