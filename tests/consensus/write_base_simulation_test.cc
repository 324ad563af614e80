// Writes in flight under faults: leaders change, messages are lost and
// reordered, links are cut one way, members crash and catch up out of order,
// and members rebuild their applied state from their journal now and then.
// On every member slots are applied in order, every applied write's base is
// the last write applied below it, and every rebuild reaches what was
// applied. QV_SIM_SEEDS and QV_SIM_SEED as in simulation_test.cc.
#include <gtest/gtest.h>

#include "tests/consensus/sim_cluster.h"

namespace qv::sim {
namespace {

constexpr int kCatchUpTicks = 4000;

struct Shape {
    int voters;
    int learners;
    bool directed_cuts;
};

class WriteBaseSimulation : public ::testing::TestWithParam<Shape> {};

TEST_P(WriteBaseSimulation, EveryWriteContinuesTheLastWriteOnEveryMember) {
    const Shape shape = GetParam();
    const uint64_t seeds = env_u64("QV_SIM_SEEDS", 3);
    const uint64_t first = env_u64("QV_SIM_SEED", 5000);
    const uint64_t steps = env_u64("QV_SIM_STEPS", 10000);
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        SimOptions o;
        o.seed = seed;
        o.voters = shape.voters;
        o.learners = shape.learners;
        o.directed_cuts = shape.directed_cuts;
        o.partition_rate = 0.002;
        o.writes = true;
        o.propose_rate = 0.02;
        SimCluster sim(o);
        for (uint64_t i = 0; i < steps && !sim.failed(); i++) sim.step(true);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        SettleResult settled = sim.heal_and_settle(kCatchUpTicks);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        EXPECT_GE(settled.applied_everywhere_after, 0) << "seed " << seed;
        // The run exercised what it is about: writes decided, values
        // proposed beneath writes that then waited or were dropped, and
        // rebuilds.
        const auto& stats = sim.stats();
        auto count = [&](const char* key) {
            auto it = stats.find(key);
            return it == stats.end() ? uint64_t(0) : it->second;
        };
        EXPECT_GT(count("write proposed"), 0u) << "seed " << seed << [&] {
            std::string all;
            for (const auto& [k, v] : stats) all += " " + k + "=" + std::to_string(v);
            return all;
        }();
        EXPECT_GT(count("rebuild"), 0u) << "seed " << seed;
        for (Member& m : sim.members()) {
            uint64_t applied = 0, last_write = 0;
            std::string why;
            ASSERT_TRUE(replay_writes(m, applied, last_write, why)) << "seed " << seed << ": " << why;
            EXPECT_GE(applied, m.applied) << "seed " << seed << ", node " << m.id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, WriteBaseSimulation,
                         ::testing::Values(Shape{3, 1, false}, Shape{3, 1, true}, Shape{5, 2, true}),
                         [](const auto& info) {
                             return std::to_string(info.param.voters) + "voters_" +
                                    std::to_string(info.param.learners) + "learners" +
                                    (info.param.directed_cuts ? "_directed_cuts" : "");
                         });

}  // namespace
}  // namespace qv::sim
