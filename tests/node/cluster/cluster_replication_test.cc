// Clusters of 3 and 5 voters on loopback, in every transport mode that runs
// there, under one table of link fault knobs: one leader is elected, writes
// through it are replicated and applied, and every member ends with the same
// chain head and history digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

struct KnobRow {
    const char* name;
    ClusterKnobs knobs;
};

// Fault rates low enough that retransmission recovers within the test's
// deadlines, high enough that every kind fires many times per run.
const KnobRow kKnobRows[] = {
    {"Clean", {}},
    {"Faulty", {.drop_every_n = 29, .duplicate_every_n = 7, .write_chunk_bytes = 101, .reorder = true,
                .accepted_delay_ms = 30}},
};

using Case = std::tuple<uint32_t, ClusterTransport, size_t>;

class ClusterReplication : public ::testing::TestWithParam<Case> {};

// Under a sanitizer each five-voter case takes tens of seconds: one
// representative runs there, the whole grid with QV_SOAK=1.
bool skipped_under_sanitizer(uint32_t voters, ClusterTransport transport, size_t knob_row) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    const char* soak = std::getenv("QV_SOAK");
    const bool representative = transport == ClusterTransport::insecure_tcp && knob_row == 1;
    return voters == 5 && !representative && (soak == nullptr || std::string(soak) != "1");
#else
    return false;
#endif
}

TEST_P(ClusterReplication, ElectsReplicatesAppliesAndConverges) {
    const auto [voters, transport, knob_row] = GetParam();
    if (skipped_under_sanitizer(voters, transport, knob_row)) GTEST_SKIP() << "QV_SOAK=1 runs it under sanitizers";
    ClusterOptions options;
    options.voters = voters;
    options.transport = transport;
    options.knobs = kKnobRows[knob_row].knobs;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all()) << cluster.diagnostics(1);

    std::optional<uint32_t> leader = cluster.wait_settled();
    ASSERT_TRUE(leader.has_value());
    // A deposed leader keeps its role until it hears the newer ballot, and
    // dropped frames may start another election: the cluster settles on one.
    EXPECT_TRUE(wait_until([&] {
        size_t leaders = 0;
        for (uint32_t id = 1; id <= voters; id++) leaders += cluster.view(id).leader;
        return leaders == 1;
    }, 15'000));

    auto table = cluster.write("create table t(id integer primary key, v text)", 30'000);
    ASSERT_TRUE(table) << error_name(table.error());
    constexpr int kRows = 20;
    for (int i = 1; i <= kRows; i++) {
        auto written = cluster.write("insert into t(v) values ('row " + std::to_string(i) + "')", 30'000);
        ASSERT_TRUE(written) << error_name(written.error());
    }
    // Every member at one applied slot with one chain head and history
    // digest. Compared again later, a no-op of a newer leader applied in
    // between would tell members apart that agree.
    ASSERT_TRUE(cluster.wait_converged(30'000));
    for (uint32_t id = 1; id <= voters; id++)
        EXPECT_EQ(cluster.query(id, "select count(*) from t"), std::vector<std::string>{std::to_string(kRows)})
            << "node " << id;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const auto [voters, transport, knob_row] = info.param;
    return std::to_string(voters) + "Voters" + cluster_transport_name(transport) + kKnobRows[knob_row].name;
}

INSTANTIATE_TEST_SUITE_P(AllLoopbackModes, ClusterReplication,
                         ::testing::Combine(::testing::Values(3u, 5u), ::testing::ValuesIn(kLoopbackTransports),
                                            ::testing::Values(size_t{0}, size_t{1})),
                         case_name);

}  // namespace
}  // namespace qv::test
