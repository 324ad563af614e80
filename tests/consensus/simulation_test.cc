// Runs the real consensus core under faults over many seeds. QV_SIM_SEEDS=N
// runs N seeds per group shape for a longer soak (from QV_SIM_SEED, default
// 1000); a failure prints its seed, and QV_SIM_SEED=S QV_SIM_SEEDS=1 replays
// it. QV_SIM_STEPS sets the steps of the faulty phase (default 10000).
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/consensus/sim_cluster.h"

namespace qv::sim {
namespace {

struct Shape {
    int voters;
    int learners;
};

uint64_t env_u64(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// After the heal a leader must emerge and decide: it may first inherit a
// full window of slots whose accepts were lost, and retransmission resends 64
// of them per voter every 10 ticks, so a full window takes 2048 / 64 * 10 =
// 320 ticks, plus an election.
constexpr int kDecideTicks = 400;
// A member far behind catches up 64 slots per learn (one per heartbeat from
// the leader); thousands of slots behind, that takes longer. Beyond the
// journal the node's state transfer would take over, which this does not
// model.
constexpr int kCatchUpTicks = 4000;

class Simulation : public ::testing::TestWithParam<Shape> {};

TEST_P(Simulation, SafeUnderFaultsAndLiveOnceHealed) {
    const Shape shape = GetParam();
    const uint64_t seeds = env_u64("QV_SIM_SEEDS", 4);
    const uint64_t first = env_u64("QV_SIM_SEED", 1000);
    const uint64_t steps = env_u64("QV_SIM_STEPS", 10000);
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        SimOptions o;
        o.seed = seed;
        o.voters = shape.voters;
        o.learners = shape.learners;
        SimCluster sim(o);
        for (uint64_t i = 0; i < steps && !sim.failed(); i++) sim.step(true);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        SettleResult settled = sim.heal_and_settle(kCatchUpTicks);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        ASSERT_GE(settled.decided_after, 0)
            << "seed " << o.seed << ": nothing decided within " << kCatchUpTicks << " ticks";
        EXPECT_LE(settled.decided_after, kDecideTicks) << "seed " << o.seed;
        EXPECT_GE(settled.applied_everywhere_after, 0)
            << "seed " << o.seed << ": not applied everywhere within " << kCatchUpTicks
            << " ticks";
        EXPECT_GT(sim.decided_slots(), 0u) << "seed " << o.seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, Simulation,
                         ::testing::Values(Shape{1, 1}, Shape{3, 1}, Shape{5, 2}, Shape{9, 1}),
                         [](const auto& info) {
                             return std::to_string(info.param.voters) + "voters_" +
                                    std::to_string(info.param.learners) + "learners";
                         });

}  // namespace
}  // namespace qv::sim
