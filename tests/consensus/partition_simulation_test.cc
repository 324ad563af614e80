// The leader's quorum check in the simulator: a leader its followers cannot
// reach steps down and another is elected, a leader that still hears a
// quorum keeps leading whatever else is cut, an idle leader keeps leading,
// and one-way, asymmetric and flapping cuts among the random faults leave
// every seed safe and live once healed. QV_SIM_SEEDS and QV_SIM_SEED as in
// simulation_test.cc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/consensus/sim_cluster.h"

namespace qv::sim {
namespace {

constexpr int kDecideTicks = 400;
constexpr int kCatchUpTicks = 4000;
// Writes resume within 3 s (120 ticks) of a healed fault.
constexpr int kResumeTicks = 120;

int ticks_since(const SimCluster& sim, uint64_t start) {
    return int((sim.now() - start + kTickSteps - 1) / kTickSteps);
}

// Runs fault-free steps until `done` holds, for `max_ticks` at most; the
// ticks it took, or -1.
int run_until(SimCluster& sim, int max_ticks, const std::function<bool()>& done) {
    const uint64_t start = sim.now();
    while (!sim.failed() && sim.now() - start < uint64_t(max_ticks) * kTickSteps) {
        if (done()) return ticks_since(sim, start);
        sim.step(false);
    }
    return done() ? ticks_since(sim, start) : -1;
}

Member* sole_leader(SimCluster& sim) {
    std::vector<Member*> l = sim.leaders();
    return l.size() == 1 ? l[0] : nullptr;
}

// The one leader, once every voter follows it (not while two candidates
// that both won still sort it out).
Member* settled_leader(SimCluster& sim) {
    Member* leader = sole_leader(sim);
    if (!leader) return nullptr;
    for (Member& m : sim.members())
        if (m.voter && !(m.core->leader_known && m.core->leader == leader->id)) return nullptr;
    return leader;
}

uint64_t seeds() { return env_u64("QV_SIM_SEEDS", 4); }

// Followers answer the heartbeats of an idle leader, so it never finds
// itself without a quorum.
TEST(SimulationQuorumCheck, IdleLeaderKeepsLeading) {
    const uint64_t first = env_u64("QV_SIM_SEED", 3000);
    for (int voters : {3, 5}) {
        for (uint64_t seed = first; seed < first + seeds(); seed++) {
            SimOptions o;
            o.seed = seed;
            o.voters = voters;
            o.propose_rate = 0;
            SimCluster sim(o);
            ASSERT_GE(run_until(sim, kDecideTicks, [&] { return settled_leader(sim) != nullptr; }), 0)
                << "seed " << seed << ": no leader";
            const Member* leader = settled_leader(sim);
            const uint64_t won = sim.elections_won();
            run_until(sim, 200, [] { return false; });
            ASSERT_FALSE(sim.failed()) << sim.failure();
            EXPECT_EQ(sole_leader(sim), leader) << "seed " << seed;
            EXPECT_EQ(sim.elections_won(), won) << "seed " << seed;
        }
    }
}

enum class Cut {
    everyone_to_leader,    // the leader reaches all and hears no one
    leader_and_follower,   // both ways between the leader and one follower
    leader_to_follower,    // one follower no longer hears the leader
    between_followers,     // both ways between two followers
};

struct CutCase {
    const char* name;
    Cut cut;
    bool new_leader;  // the old leader must step down and another take over
};

void apply_cut(SimCluster& sim, Cut cut, uint32_t leader) {
    std::vector<uint32_t> followers;
    for (Member& m : sim.members())
        if (m.voter && m.id != leader) followers.push_back(m.id);
    switch (cut) {
        case Cut::everyone_to_leader:
            for (Member& m : sim.members())
                if (m.id != leader) sim.cut(m.id, leader);
            break;
        case Cut::leader_and_follower:
            sim.cut(leader, followers[0]);
            sim.cut(followers[0], leader);
            break;
        case Cut::leader_to_follower: sim.cut(leader, followers[0]); break;
        case Cut::between_followers:
            sim.cut(followers[0], followers[1]);
            sim.cut(followers[1], followers[0]);
            break;
    }
}

// Each cut lasts 100 ticks, under a steady trickle of proposals. Where the old leader cannot go on, it stops
// leading within about an election timeout (so it serves no more reads as
// leader) and a new leader decides soon after; the leader that takes over,
// or the one that keeps its quorum, then leads to the end of the cut without
// another election and keeps deciding. Healed, writes resume within 3 s.
TEST(SimulationQuorumCheck, CutsAroundTheLeader) {
    const CutCase cases[] = {
        {"followers to leader", Cut::everyone_to_leader, true},
        {"leader and one follower", Cut::leader_and_follower, false},
        {"leader to one follower", Cut::leader_to_follower, false},
        {"between two followers", Cut::between_followers, false},
    };
    constexpr int kCutTicks = 100;
    const uint64_t first = env_u64("QV_SIM_SEED", 4000);
    for (const CutCase& c : cases) {
        std::vector<int> step_down, first_decision;
        for (int voters : {3, 5}) {
            for (uint64_t seed = first; seed < first + seeds(); seed++) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(voters) + " voters, seed " +
                             std::to_string(seed));
                SimOptions o;
                o.seed = seed;
                o.voters = voters;
                o.propose_rate = 0.02;
                SimCluster sim(o);
                ASSERT_GE(run_until(sim, kDecideTicks,
                                    [&] { return settled_leader(sim) && sim.decided_slots() >= 20; }),
                          0);
                Member* old = settled_leader(sim);
                const uint32_t old_id = old->id;
                apply_cut(sim, c.cut, old_id);
                const uint64_t cut_at = sim.now();
                const uint64_t decided_at_cut = sim.decided_slots();
                const uint64_t won_at_cut = sim.elections_won();
                if (c.new_leader) {
                    // Only a new leader can decide: no answer reaches the old one.
                    const int down = run_until(sim, kCutTicks, [&] { return !paxos_is_leader(*old->core); });
                    const int decides = run_until(sim, kCutTicks, [&] { return sim.decided_slots() > decided_at_cut; });
                    ASSERT_FALSE(sim.failed()) << sim.failure();
                    ASSERT_GE(down, 0);
                    ASSERT_GE(decides, 0);
                    step_down.push_back(down);
                    first_decision.push_back(ticks_since(sim, cut_at));
                    EXPECT_LE(down, 12);  // one election timeout and the ticker's jitter
                    EXPECT_LE(ticks_since(sim, cut_at), 40);
                    Member* now = sole_leader(sim);
                    ASSERT_NE(now, nullptr);
                    EXPECT_NE(now->id, old_id);
                }
                const Member* leader = sole_leader(sim);
                ASSERT_NE(leader, nullptr);
                const uint64_t won = sim.elections_won();
                const uint64_t decided = sim.decided_slots();
                run_until(sim, kCutTicks - ticks_since(sim, cut_at), [] { return false; });
                ASSERT_FALSE(sim.failed()) << sim.failure();
                EXPECT_EQ(sole_leader(sim), leader);
                EXPECT_EQ(sim.elections_won(), won);
                EXPECT_GT(sim.decided_slots(), decided);
                if (!c.new_leader) {
                    EXPECT_EQ(leader->id, old_id);
                    EXPECT_EQ(sim.elections_won(), won_at_cut);
                }
                SettleResult settled = sim.heal_and_settle(kCatchUpTicks);
                ASSERT_FALSE(sim.failed()) << sim.failure();
                EXPECT_GE(settled.decided_after, 0);
                EXPECT_LE(settled.decided_after, kResumeTicks);
                EXPECT_GE(settled.applied_everywhere_after, 0);
            }
        }
        if (!step_down.empty()) {
            std::sort(step_down.begin(), step_down.end());
            std::sort(first_decision.begin(), first_decision.end());
            std::printf("%s: old leader stepped down after %d..%d ticks, first decision %d..%d ticks "
                        "after the cut (median %d)\n",
                        c.name, step_down.front(), step_down.back(), first_decision.front(),
                        first_decision.back(), first_decision[first_decision.size() / 2]);
        }
    }
}

Member& member(SimCluster& sim, uint32_t id) { return sim.members()[id - 1]; }

// What a stable leader shows over `ticks` of fault-free steps: whether it
// ever stopped leading for a follower's role (deposed, or following another
// member), whether another member led meanwhile, and the longest stretch in
// ticks without a new decision while clients keep proposing.
struct LeaderWatch {
    bool stepped_down = false;
    bool another_led = false;
    int longest_stall = 0;
};

LeaderWatch watch_leader(SimCluster& sim, uint32_t leader, int ticks) {
    LeaderWatch w;
    uint64_t decided = sim.decided_slots();
    uint64_t since = sim.now();
    const uint64_t end = sim.now() + uint64_t(ticks) * kTickSteps;
    while (!sim.failed() && sim.now() < end) {
        sim.step(false);
        w.stepped_down = w.stepped_down || member(sim, leader).core->role == PaxosRole::follower;
        for (const Member* m : sim.leaders()) w.another_led = w.another_led || m->id != leader;
        if (sim.decided_slots() > decided) {
            decided = sim.decided_slots();
            since = sim.now();
        }
        w.longest_stall = std::max(w.longest_stall, ticks_since(sim, since));
    }
    return w;
}

// A voter that stops hearing the others campaigns alone with ever higher
// ballots of its own and falls a thousand slots behind, cut off all along
// or killed after campaigning; once back, its prepares and its nacks carry
// those ballots to the others. A leader the others still hear never steps
// down for it, nobody else leads, writes go on, and the voter catches up.
TEST(SimulationReturningMember, LeaderKeepsLeadingWhenACutOffMemberComesBack) {
    struct Case {
        const char* name;
        int voters;
        bool both_ways;  // else the cut-off voters only stop hearing the others
        int cut_off;     // voters cut off together
        bool killed;     // the first of them is killed once it campaigned
    };
    const Case cases[] = {
        {"one-way cut, 3 voters", 3, false, 1, false},
        {"both ways, 3 voters", 3, true, 1, false},
        {"one-way cut, 5 voters", 5, false, 1, false},
        {"two voters cut off together, 5 voters", 5, true, 2, false},
        {"killed, 3 voters", 3, false, 1, true},
        {"killed, 5 voters", 5, false, 1, true},
    };
    constexpr int kWatchTicks = 200;
    const uint64_t first = env_u64("QV_SIM_SEED", 6000);
    for (const Case& c : cases) {
        for (uint64_t seed = first; seed < first + seeds(); seed++) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            SimOptions o;
            o.seed = seed;
            o.voters = c.voters;
            SimCluster sim(o);
            ASSERT_GE(run_until(sim, kDecideTicks, [&] { return settled_leader(sim) && sim.decided_slots() >= 20; }),
                      0);
            const uint32_t leader = settled_leader(sim)->id;
            std::vector<uint32_t> away;
            for (uint32_t v = 1; int(away.size()) < c.cut_off; v++)
                if (v != leader) away.push_back(v);
            for (uint32_t a : away) {
                for (Member& x : sim.members()) {
                    if (std::find(away.begin(), away.end(), x.id) != away.end()) continue;
                    sim.cut(x.id, a);
                    if (c.both_ways) sim.cut(a, x.id);
                }
            }
            Member& back = member(sim, away[0]);
            const uint64_t behind_from = back.applied;
            ASSERT_GE(run_until(sim, 100, [&] { return back.core->promised > member(sim, leader).core->ballot; }),
                      0);  // it campaigned
            if (c.killed) sim.kill(back.id);
            ASSERT_GE(run_until(sim, 1000, [&] { return sim.decided_slots() >= behind_from + 1000; }), 0);
            const uint64_t decided_at_heal = sim.decided_slots();
            sim.heal();
            const LeaderWatch w = watch_leader(sim, leader, kWatchTicks);
            ASSERT_FALSE(sim.failed()) << sim.failure();
            EXPECT_FALSE(w.stepped_down);
            EXPECT_FALSE(w.another_led);
            EXPECT_LE(w.longest_stall, kResumeTicks);
            EXPECT_EQ(settled_leader(sim), &member(sim, leader));
            for (const Member& m : sim.members()) EXPECT_GE(m.applied, decided_at_heal) << "member " << m.id;
        }
    }
}

// A leader whose links were held up long enough steps down, while the
// followers that knew it keep asking it for slots and it answers with
// commits; meanwhile a voter that stopped hearing it campaigns. The old
// leader either campaigns again itself, or follows the candidate and
// campaigns no more. Commits prove no leadership: the followers' leases on
// the old leader run out and an election completes, the candidate's when
// the old leader follows it.
TEST(SimulationDeposedLeader, CommitsFromADeposedLeaderHoldNoElectionUp) {
    struct Case {
        const char* name;
        bool old_leader_campaigns;
    };
    const Case cases[] = {{"old leader campaigns again", true}, {"old leader follows the candidate", false}};
    const uint64_t first = env_u64("QV_SIM_SEED", 7000);
    for (const Case& c : cases) {
        for (uint64_t seed = first; seed < first + seeds(); seed++) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            SimOptions o;
            o.seed = seed;
            o.voters = 5;
            o.propose_rate = 0.02;
            SimCluster sim(o);
            ASSERT_GE(run_until(sim, kDecideTicks, [&] { return settled_leader(sim) && sim.decided_slots() >= 20; }),
                      0);
            Member& old = *settled_leader(sim);
            std::vector<uint32_t> followers;
            for (Member& m : sim.members())
                if (m.voter && m.id != old.id) followers.push_back(m.id);
            const uint32_t candidate = followers.back();
            followers.pop_back();
            sim.cut(old.id, candidate);
            run_until(sim, 15, [] { return false; });
            // Its links held up for an election timeout: at its tick it hears
            // no quorum and steps down, which sends nothing.
            old.core->silent_ticks.fill(kElectionTimeoutTicks);
            PaxosOutput out;
            ASSERT_TRUE(paxos_tick(*old.core, out));
            ASSERT_FALSE(paxos_is_leader(*old.core));
            ASSERT_TRUE(out.messagesSlice().empty());
            if (!c.old_leader_campaigns) paxos_set_campaign(*old.core, false);
            const uint64_t start = sim.now();
            const uint64_t decided = sim.decided_slots();
            int resumed = -1;
            while (!sim.failed() && resumed < 0 && sim.now() - start < uint64_t(kResumeTicks) * kTickSteps) {
                if ((sim.now() - start) % kTickSteps == 0)
                    for (uint32_t f : followers)
                        sim.ask(f, old.id, member(sim, f).applied - std::min<uint64_t>(member(sim, f).applied, 8));
                sim.step(false);
                const Member* leader = sole_leader(sim);
                if (leader && sim.decided_slots() > decided) resumed = ticks_since(sim, start);
            }
            ASSERT_FALSE(sim.failed()) << sim.failure();
            EXPECT_GE(resumed, 0) << "no leader decided within " << kResumeTicks << " ticks";
            if (!c.old_leader_campaigns && resumed >= 0) {
                EXPECT_NE(sole_leader(sim), &old);
            }
        }
    }
}

struct FaultShape {
    int voters;
    int learners;
    double partition_rate;
};

// The random faults of simulation_test.cc with one-way, asymmetric and
// random directed cuts among the partitions; at 0.01 per step the
// partitions change about every four ticks, faster than an election
// timeout. Healed, writes resume within 3 s.
class SimulationDirectedCuts : public ::testing::TestWithParam<FaultShape> {};

TEST_P(SimulationDirectedCuts, SafeUnderFaultsAndLiveOnceHealed) {
    const FaultShape shape = GetParam();
    const uint64_t first = env_u64("QV_SIM_SEED", 5000);
    const uint64_t steps = env_u64("QV_SIM_STEPS", 10000);
    for (uint64_t seed = first; seed < first + seeds(); seed++) {
        SimOptions o;
        o.seed = seed;
        o.voters = shape.voters;
        o.learners = shape.learners;
        o.partition_rate = shape.partition_rate;
        o.directed_cuts = true;
        SimCluster sim(o);
        for (uint64_t i = 0; i < steps && !sim.failed(); i++) sim.step(true);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        SettleResult settled = sim.heal_and_settle(kCatchUpTicks);
        ASSERT_FALSE(sim.failed()) << sim.failure();
        ASSERT_GE(settled.decided_after, 0) << "seed " << seed << ": nothing decided once healed";
        EXPECT_LE(settled.decided_after, kResumeTicks) << "seed " << seed;
        EXPECT_GE(settled.applied_everywhere_after, 0) << "seed " << seed;
        EXPECT_GT(sim.decided_slots(), 0u) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, SimulationDirectedCuts,
                         ::testing::Values(FaultShape{3, 1, 0.001}, FaultShape{5, 1, 0.001},
                                           FaultShape{3, 1, 0.01}, FaultShape{5, 2, 0.01}),
                         [](const auto& info) {
                             return std::to_string(info.param.voters) + "voters_" +
                                    (info.param.partition_rate > 0.005 ? "flapping" : "steady");
                         });

}  // namespace
}  // namespace qv::sim
