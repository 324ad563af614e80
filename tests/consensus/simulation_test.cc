// Runs the real consensus core under faults over many seeds. QV_SIM_SEEDS=N
// runs N seeds per group shape for a longer soak (from QV_SIM_SEED, default
// 1000); a failure prints its seed, and QV_SIM_SEED=S QV_SIM_SEEDS=1 replays
// it. QV_SIM_STEPS sets the steps of the faulty phase (default 10000).
#include <gtest/gtest.h>

#include "tests/consensus/sim_cluster.h"

namespace qv::sim {
namespace {

struct Shape {
    int voters;
    int learners;
};

// After the heal a leader must emerge and decide: it may first inherit a
// full window of slots whose accepts were lost, and retransmission resends 64
// of them per voter every 10 ticks, so a full window takes 2048 / 64 * 10 =
// 320 ticks, plus an election.
constexpr int kDecideTicks = 400;
// A member far behind asks for a window of slots per probe (every 20
// ticks); thousands of slots behind, that takes longer. Beyond the journal
// the node's state transfer would take over, which this does not model.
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

// A stop sign that leaves voter 3 out is decided under faults; from then on
// voter 3 starts no election and sends no heartbeat of its own, however long
// it hears nothing, while the remaining voters of the old configuration still
// elect leaders with its answers, and once healed every member learns the
// stop sign.
TEST(SimulationStopSign, RetiredVoterNeverCampaignsAgain) {
    const uint64_t seeds = env_u64("QV_SIM_SEEDS", 4);
    const uint64_t first = env_u64("QV_SIM_SEED", 2000);
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        SimOptions o;
        o.seed = seed;
        SimCluster sim(o);
        for (int i = 0; i < 2000 && !sim.failed(); i++) sim.step(true);
        StopSign stop;
        stop.next_configuration_id = 2;
        for (uint32_t v : {1u, 2u, 4u}) stop.voter_ids[stop.member_count++] = v;
        // A stop sign proposed by a leader that then lost its slot is
        // proposed again, as an operator's retry would.
        auto decided = [&] {
            for (Member& m : sim.members())
                if (m.up && m.core->decided_stop_present) return true;
            return false;
        };
        for (int i = 0; i < 50000 && !sim.failed() && !decided(); i++) {
            if (i % 500 == 0) sim.propose_stop_sign(stop);
            sim.step(true);
        }
        ASSERT_TRUE(decided()) << "seed " << seed << ": the stop sign was never decided";
        for (int i = 0; i < 10000 && !sim.failed(); i++) sim.step(true);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        // Healed, every member learns the stop sign (nothing is proposed
        // after it: the log is sealed).
        sim.heal_and_settle(kDecideTicks);
        auto everywhere = [&] {
            for (Member& m : sim.members())
                if (!m.core->decided_stop_present) return false;
            return true;
        };
        for (int i = 0; i < kCatchUpTicks * int(kTickSteps) && !sim.failed() && !everywhere(); i++) sim.step(false);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        EXPECT_TRUE(everywhere()) << "seed " << seed;
        EXPECT_TRUE(paxos_retired_by_stop_sign(*sim.members()[2].core)) << "seed " << seed;
        const auto& stats = sim.stats();
        const auto quiet = stats.find("retired member campaigned or led");
        EXPECT_EQ(quiet == stats.end() ? 0u : quiet->second, 0u) << "seed " << seed;
        // Elections still happen among the voters left: the scenario is not
        // quiet merely because nobody campaigned.
        EXPECT_GT(sim.elections_won(), 1u) << "seed " << seed;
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
