// A member that completes a voter replacement loses power right after it has
// written the next configuration's files, before any other sync. Reopened,
// it knows from its own files where its configuration began, rejoins, and
// every member applies the same value at every slot.
#include <gtest/gtest.h>

#include <memory>

#include "engine/store/data_dir.h"
#include "node/membership/voter_replacement.h"
#include "node/pump/node_pump.h"
#include "platform/power_cut_fs.h"
#include "tests/engine/forwarding_fs.h"
#include "tests/node/membership/replacement_test_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"

namespace qv::test {
namespace {

// Once armed, cuts the power as soon as the identity file is durably in
// place: every later operation fails, and nothing written since the last
// sync survives.
class CutAfterIdentity : public ForwardingFs {
public:
    explicit CutAfterIdentity(platform::PowerCutFs& cut) : ForwardingFs(cut), cut_(cut) {}

    void arm() { armed_ = true; }
    bool cut() const { return cut_done_; }

    Status rename(platform::Dir from_dir, std::string_view from, platform::Dir to_dir,
                  std::string_view to) override {
        Status st = ForwardingFs::rename(from_dir, from, to_dir, to);
        if (st && armed_ && to == data_dir_name::kIdentity) renamed_ = true;
        return st;
    }
    Status sync_dir(platform::Dir d) override {
        Status st = ForwardingFs::sync_dir(d);
        if (st && renamed_ && !cut_done_) {
            cut_.crash_at(cut_.op_count());
            cut_done_ = true;
        }
        return st;
    }

private:
    platform::PowerCutFs& cut_;
    std::atomic<bool> armed_ = false, renamed_ = false, cut_done_ = false;
};

TEST(ReplacementPowerCut, AMemberCutAfterTheNextConfigurationsFilesRejoinsWithTheSameSlots) {
    TempDir parent;
    platform::PowerCutFs disk(parent / "node-3");
    CutAfterIdentity layer(disk);
    ClusterOptions options;
    options.voters = 3;
    options.data_parent = parent.path();
    options.file_layers = {nullptr, nullptr, &layer};
    Cluster cluster(options);
    // Node 3 follows; the leader replaces the other voter by node 4, which
    // never starts, so the leader and node 3 are the next configuration's
    // quorum.
    cluster.hold_campaigns({3});
    ASSERT_TRUE(cluster.start_all());
    auto leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    ASSERT_TRUE(cluster.write("create table t(x integer primary key)"));
    ASSERT_TRUE(cluster.write("insert into t values (1)"));
    ASSERT_TRUE(cluster.wait_converged());
    const uint32_t old_node = *leader == 1 ? 2 : 1;

    layer.arm();
    ReplacementArgs args{1, 1, old_node, 4, "127.0.0.1:" + std::to_string(unused_loopback_port())};
    Status submitted = fail(Error::NotLeader);
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            if (!paxos_is_leader(*node.engine->core)) return;
            submitted = submit_replacement(*node.engine, args);
            node_pump(node);
        });
        return !transient_refusal(submitted);
    }));
    ASSERT_TRUE(submitted) << error_name(submitted.error());
    uint64_t stop_slot = 0;
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            auto start = node.stop_sign_slots.find(2);
            if (node.engine->configuration_id == 2 && start != node.stop_sign_slots.end()) stop_slot = start->second;
        });
        return stop_slot != 0 && layer.cut();
    }, 30'000)) << cluster.diagnostics(3);

    // Nobody that could teach node 3 runs while it reopens: what it knows
    // of the stop sign comes from its own files.
    ASSERT_TRUE(cluster.stop(3));
    ASSERT_TRUE(cluster.stop(*leader));
    ASSERT_TRUE(cluster.stop(old_node));
    ASSERT_TRUE(disk.power_cut());
    ASSERT_TRUE(cluster.start(3));
    cluster.with_node(3, [&](NodeRuntime& node) {
        EXPECT_EQ(node.engine->configuration_id, 2u);
        EXPECT_GE(node.engine->applied.applied_slot, stop_slot) << "the stop sign's commit was lost";
        EXPECT_EQ(node.engine->applied.history_configuration_id, 2u);
    });

    // Back with the leader, it rejoins; a write after reaches both, slot for
    // slot.
    ASSERT_TRUE(cluster.start(*leader));
    cluster.release_campaigns();
    ASSERT_TRUE(cluster.wait_for_leader(30'000, old_node));
    ASSERT_TRUE(cluster.write("insert into t values (2)"));
    ASSERT_TRUE(cluster.wait_converged(30'000)) << cluster.diagnostics(3);
    EXPECT_EQ(cluster.query(3, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qv::test
