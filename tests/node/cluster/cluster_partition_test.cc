// Links cut, black-holed and slowed through the TCP proxy: a leader cut off
// with a minority stops deciding while the majority elects a new leader and
// goes on; after healing everyone converges. One bad link does not stall
// the majority.
#include <gtest/gtest.h>

#include <string>

#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

ClusterOptions proxied(uint32_t voters) {
    ClusterOptions options;
    options.voters = voters;
    options.through_proxies = true;
    // Every byte crosses a proxy's threads too: a longer tick keeps a busy
    // machine from reading late heartbeats as a lost leader.
    options.tick_ms = 50;
    return options;
}

TEST(ClusterPartition, CutOffLeaderStopsDecidingAndTheMajorityGoesOn) {
    Cluster cluster(proxied(3));
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> old_leader = cluster.wait_settled();
    ASSERT_TRUE(old_leader.has_value());
    ASSERT_TRUE(cluster.write("create table t(v text)"));
    ASSERT_TRUE(cluster.write("insert into t values ('before')"));

    cluster.isolate(*old_leader);
    std::optional<uint32_t> new_leader = cluster.wait_for_leader(20'000, *old_leader);
    ASSERT_TRUE(new_leader.has_value());
    EXPECT_NE(*new_leader, *old_leader);
    // Taken once the others have elected: answers that reached the old
    // leader just before the cut may still decide a slot of its own.
    const uint64_t decided_when_cut = cluster.view(*old_leader).decided_slot;
    for (int i = 0; i < 5; i++) {
        auto written = cluster.write("insert into t values ('during " + std::to_string(i) + "')");
        ASSERT_TRUE(written) << error_name(written.error());
        EXPECT_NE(written->leader, *old_leader);
    }
    // The old leader, alone, decided nothing more.
    EXPECT_EQ(cluster.view(*old_leader).decided_slot, decided_when_cut);

    cluster.heal();
    ASSERT_TRUE(cluster.write("insert into t values ('after')"));
    ASSERT_TRUE(cluster.wait_converged(20'000));
    for (uint32_t id = 1; id <= 3; id++)
        EXPECT_EQ(cluster.query(id, "select count(*) from t"), std::vector<std::string>{"7"}) << "node " << id;
}

// A write handed to a leader the moment it is cut off, while the others
// still follow it: the write leaves it once it stays undecided, and is
// applied exactly once through the leader the majority elects.
TEST(ClusterPartition, WriteToALeaderJustCutOffMovesToTheNewLeader) {
    Cluster cluster(proxied(3));
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> old_leader = cluster.wait_settled();
    ASSERT_TRUE(old_leader.has_value());
    ASSERT_TRUE(cluster.write("create table t(v text)"));

    cluster.isolate(*old_leader);
    auto written = cluster.write("insert into t values ('cut')", 30'000);
    ASSERT_TRUE(written) << error_name(written.error());
    EXPECT_NE(written->leader, *old_leader);

    cluster.heal();
    ASSERT_TRUE(cluster.write("insert into t values ('healed')"));
    ASSERT_TRUE(cluster.wait_converged(20'000));
    for (uint32_t id = 1; id <= 3; id++)
        EXPECT_EQ(cluster.query(id, "select count(*) from t"), std::vector<std::string>{"2"}) << "node " << id;
}

// One follower's links are black-holed both ways and the leader's link to
// the other follower is slowed and delayed: the slow one still makes a
// majority with the leader.
TEST(ClusterPartition, BlackHoledAndSlowLinksDoNotStallTheMajority) {
    Cluster cluster(proxied(3));
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> leader = cluster.wait_settled();
    ASSERT_TRUE(leader.has_value());
    ASSERT_TRUE(cluster.write("create table t(v text)"));
    const uint32_t silent = *leader % 3 + 1;
    const uint32_t slow = silent % 3 + 1;
    for (uint32_t other = 1; other <= 3; other++) {
        if (other == silent) continue;
        cluster.proxy(other, silent)->set_both(ProxyBehaviour::black_hole());
        cluster.proxy(silent, other)->set_both(ProxyBehaviour::black_hole());
    }
    cluster.proxy(*leader, slow)->set(ProxyDirection::ToTarget, ProxyBehaviour::slow(256 * 1024));
    cluster.proxy(*leader, slow)->set(ProxyDirection::ToClient, ProxyBehaviour::delay(20));
    for (int i = 0; i < 10; i++) {
        auto written = cluster.write("insert into t values ('" + std::to_string(i) + "')", 30'000);
        ASSERT_TRUE(written) << error_name(written.error());
    }
    cluster.heal();
    ASSERT_TRUE(cluster.wait_converged(30'000));
    for (uint32_t id = 1; id <= 3; id++)
        EXPECT_EQ(cluster.query(id, "select count(*) from t"), std::vector<std::string>{"10"}) << "node " << id;
}

}  // namespace
}  // namespace qv::test
