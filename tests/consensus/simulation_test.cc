// Runs the real consensus core under faults over many seeds. QV_SIM_SEEDS=N
// runs N seeds per group shape for a longer soak; a failure prints the seed,
// and QV_SIM_SEED=S replays that one seed.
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

constexpr int kSettleTicks = 400;

class Simulation : public ::testing::TestWithParam<Shape> {};

TEST_P(Simulation, SafeUnderFaultsAndLiveOnceHealed) {
    const Shape shape = GetParam();
    const uint64_t seeds = env_u64("QV_SIM_SEEDS", 4);
    const uint64_t first = env_u64("QV_SIM_SEED", 1000);
    const uint64_t steps = env_u64("QV_SIM_STEPS", 10000);
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        SimOptions o;
        o.seed = seed * 131 + uint64_t(shape.voters);
        o.voters = shape.voters;
        o.learners = shape.learners;
        SimCluster sim(o);
        for (uint64_t i = 0; i < steps && !sim.failed(); i++) sim.step(true);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        // A new leader may inherit a full window of slots whose accepts were
        // lost; retransmission resends 64 of them per voter every 10 ticks,
        // so a full window takes 2048 / 64 * 10 = 320 ticks, plus an election.
        int ticks = sim.heal_and_settle(kSettleTicks);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        ASSERT_GE(ticks, 0) << "seed " << o.seed << ": no proposal decided everywhere within "
                             << kSettleTicks << " ticks after the heal";
        EXPECT_GT(sim.decided_slots(), 0u) << "seed " << o.seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, Simulation,
                         ::testing::Values(Shape{1, 1}, Shape{3, 1}, Shape{5, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.voters) + "voters_" +
                                    std::to_string(info.param.learners) + "learners";
                         });

}  // namespace
}  // namespace qv::sim
