// Voters replaced one after another under the simulator's faults: lost,
// duplicated and reordered messages, partitions, and members stopped at any
// point of a change, the leader often the voter replaced. Every member must
// apply the same value at every slot across the configurations, nothing of
// a configuration past its stop sign may be chosen, journaled as a commit or
// applied, every restart reopens the journal as the node's recovery does
// (which must read it as the simulator does), and once healed every member
// of the newest configuration serves it. QV_SIM_SEEDS and QV_SIM_SEED as in
// simulation_test.cc; TMPDIR on a memory file system speeds a soak up.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/consensus/journal_rule_check.h"
#include "tests/consensus/sim_cluster.h"

namespace qv::sim {
namespace {

constexpr int kCatchUpTicks = 4000;
constexpr int kChanges = 3;
// A stop sign not decided by then is proposed again, as an operator retries.
constexpr int kRetrySteps = 500;

StopSign replacement(const VoterSet& voters, uint64_t next, uint32_t old_node, uint32_t new_node) {
    StopSign stop;
    stop.next_configuration_id = next;
    for (uint32_t v : voters.members()) stop.voter_ids[stop.member_count++] = v == old_node ? new_node : v;
    return stop;
}

std::string counts(const SimCluster& sim) {
    std::string all;
    for (const auto& [k, v] : sim.stats()) all += " " + k + "=" + std::to_string(v);
    return all;
}

SimOptions options(uint64_t seed) {
    SimOptions o;
    o.seed = seed;
    o.voters = seed % 2 ? 5 : 3;
    o.learners = 0;
    o.writes = seed % 3 == 0;
    o.complete_changes = true;
    o.reopen = reopen_checked;
    return o;
}

// The changes of one seed under faults, each stop sign retried until it is
// decided; the first fault found is the run's failure. False when a stop
// sign was never decided.
bool replace_voters(SimCluster& sim, uint64_t seed, uint64_t& undecided) {
    std::mt19937_64 pick(seed);
    auto run = [&](uint64_t steps) {
        for (uint64_t i = 0; i < steps && !sim.failed(); i++) sim.step(true);
    };
    run(1000 + pick() % 2000);
    uint32_t new_node = 20;
    for (int k = 0; k < kChanges && !sim.failed(); k++) {
        const uint64_t c = sim.newest_configuration();
        const VoterSet voters = sim.voters_of(c);
        uint32_t old_node = voters.ids[pick() % voters.count];
        if (pick() % 2)
            for (Member* l : sim.leaders())
                if (l->configuration == c) old_node = l->id;
        const StopSign stop = replacement(voters, c + 1, old_node, new_node++);
        for (int i = 0; i < 100 * kRetrySteps && !sim.failed() && !sim.stop_slot(c); i++) {
            if (i % kRetrySteps == 0) sim.propose_stop_sign(stop);
            // Besides the random crashes, a voter stopped while the stop
            // sign is on its way.
            if (pick() % 1000 == 0) sim.kill(voters.ids[pick() % voters.count]);
            sim.step(true);
        }
        if (sim.failed()) return true;
        if (!sim.stop_slot(c)) {
            undecided = c;
            return false;
        }
        // And one stopped just after it was applied somewhere, before or
        // after its own change completed; or one stopped once it reported
        // to a candidate of the old configuration that it decided the stop
        // sign, which may then find no one to learn it from.
        if (pick() % 2) sim.kill(voters.ids[pick() % voters.count]);
        else sim.kill_after_reporting(*sim.stop_slot(c));
        run(500 + pick() % 3000);
    }
    return true;
}

TEST(SimulationMembership, VotersReplacedUnderFaults) {
    const uint64_t seeds = env_u64("QV_SIM_SEEDS", 4);
    const uint64_t first = env_u64("QV_SIM_SEED", 8100);
    for (uint64_t seed = first; seed < first + seeds; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SimCluster sim(options(seed));
        uint64_t undecided = 0;
        const bool decided = replace_voters(sim, seed, undecided);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        ASSERT_TRUE(decided) << "the stop sign ending configuration " << undecided << " was never decided"
                             << counts(sim);
        const SettleResult settled = sim.heal_and_settle(kCatchUpTicks);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        EXPECT_EQ(sim.newest_configuration(), uint64_t(1 + kChanges));
        EXPECT_GE(settled.applied_everywhere_after, 0) << counts(sim);
        // Every live member of the newest configuration got there; a soak
        // reports each seed where one did not and goes on.
        sim.check_configurations();
        EXPECT_FALSE(sim.failed()) << sim.failure() << counts(sim);
        for (const Member& m : sim.members())
            EXPECT_EQ(check_journal_rule(m), "") << "node " << m.id;
    }
}

// A member that writes the next configuration's files before its journal
// holds the end of the one before may lose that end in a crash and reopen
// in the next configuration with the old one's records. On this seed a
// member does; the checks must see it.
TEST(SimulationMembership, ChangeNotSyncedIsCaught) {
    constexpr uint64_t seed = 8103;
    SimOptions o = options(seed);
    o.sync_at_change = false;
    SimCluster sim(o);
    uint64_t undecided = 0;
    replace_voters(sim, seed, undecided);
    EXPECT_TRUE(sim.failed()) << "seed " << seed;
}

}  // namespace
}  // namespace qv::sim
