// Learners (a standby and a read-replica) follow the leader's slot stream,
// catch up after being stopped, resume from their applied slot after a
// restart, and catch up behind a new leader whose window no longer holds
// slot 1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/maintenance/snapshot.h"
#include "node/pump/node_pump.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr uint32_t kStandby = 4;
constexpr uint32_t kReplica = 5;

ClusterOptions with_learners() {
    ClusterOptions options;
    options.voters = 3;
    options.learners = {NodeRole::Standby, NodeRole::ReadReplica};
    return options;
}

void write_rows(Cluster& cluster, int from, int count) {
    for (int i = from; i < from + count; i++) {
        auto written = cluster.write("insert into t values (" + std::to_string(i) + ")", 20'000);
        ASSERT_TRUE(written) << i << ": " << error_name(written.error());
    }
}

std::string count_rows(Cluster& cluster, uint32_t id) {
    auto rows = cluster.query(id, "select count(*) from t");
    return rows.empty() ? "" : rows[0];
}

TEST(ClusterLearners, FollowTheStreamAndCatchUpAfterAStop) {
    Cluster cluster(with_learners());
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(v integer)"));
    write_rows(cluster, 0, 10);
    ASSERT_TRUE(cluster.wait_converged(20'000));
    EXPECT_EQ(count_rows(cluster, kStandby), "10");
    EXPECT_EQ(count_rows(cluster, kReplica), "10");

    // Stopped for a while, the learners miss writes, then catch up; a
    // restarted learner starts from the slot it had applied.
    const uint64_t replica_applied = cluster.view(kReplica).applied_slot;
    ASSERT_TRUE(cluster.stop(kReplica));
    ASSERT_TRUE(cluster.stop(kStandby));
    write_rows(cluster, 10, 20);
    ASSERT_TRUE(cluster.start(kReplica));
    const NodeView restarted = cluster.view(kReplica);
    EXPECT_GE(restarted.applied_slot, replica_applied);
    EXPECT_GE(restarted.decided_slot, restarted.applied_slot);
    ASSERT_TRUE(cluster.start(kStandby));
    ASSERT_TRUE(cluster.wait_converged(20'000));
    EXPECT_EQ(count_rows(cluster, kReplica), "30");
    EXPECT_EQ(count_rows(cluster, kStandby), "30");
    // The learners' learn requests never stopped the leader.
    for (uint32_t id = 1; id <= 3; id++) EXPECT_TRUE(cluster.running(id)) << id;
}

// Every voter takes a durable anchor and reports it, so that the leader
// trims and reclaims the journal below it.
void checkpoint_and_trim(Cluster& cluster) {
    for (uint32_t id = 1; id <= 3; id++)
        cluster.with_node(id, [](NodeRuntime& node) {
            ASSERT_TRUE(engine_snapshot(*node.engine));
            node_pump(node);
        });
}

// More than a window of slots goes by while a learner is stopped; the
// leader changes; the journal is trimmed. The learner still catches up.
TEST(ClusterLearners, CatchUpBehindANewLeaderWhoseWindowNoLongerHoldsSlotOne) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Minutes under a sanitizer; the plain build runs it every time.
    const char* soak = std::getenv("QV_SOAK");
    if (soak == nullptr || std::string(soak) != "1") GTEST_SKIP() << "QV_SOAK=1 runs it under sanitizers";
#endif
    Cluster cluster(with_learners());
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(v integer)"));
    write_rows(cluster, 0, 5);
    ASSERT_TRUE(cluster.wait_converged(20'000));
    ASSERT_TRUE(cluster.stop(kReplica));

    write_rows(cluster, 5, int(kWindowSlots) + 100);
    ASSERT_TRUE(cluster.wait_converged(60'000));
    std::optional<uint32_t> leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader.has_value());
    ASSERT_TRUE(cluster.stop(*leader));
    std::optional<uint32_t> new_leader = cluster.wait_for_leader(10'000, *leader);
    ASSERT_TRUE(new_leader.has_value());
    ASSERT_TRUE(cluster.start(*leader));
    write_rows(cluster, int(kWindowSlots) + 105, 5);
    ASSERT_TRUE(cluster.wait_applied(cluster.view(*new_leader).applied_slot, 20'000));
    checkpoint_and_trim(cluster);
    ASSERT_TRUE(cluster.wait_for_leader());
    write_rows(cluster, int(kWindowSlots) + 110, 5);
    const NodeView before = cluster.view(*new_leader);
    EXPECT_GT(before.trim_slot, 1u) << "the journal was not trimmed";

    ASSERT_TRUE(cluster.start(kReplica));
    ASSERT_TRUE(cluster.wait_converged(60'000));
    EXPECT_EQ(count_rows(cluster, kReplica), std::to_string(kWindowSlots + 115));
}

}  // namespace
}  // namespace qv::test
