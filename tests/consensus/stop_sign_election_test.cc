// What a new leader proposes when its promises report a stop sign ending
// the configuration with values past it: nothing past a stop sign that may
// have been chosen, and the no-op in place of one that cannot have been.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/consensus/core_fixture.h"

namespace qv {
namespace {

using test::CoreFixture;
using test::pair_value;

constexpr Ballot kLow{2, 0, 2};
constexpr Ballot kMid{3, 0, 3};
constexpr Ballot kHigh{4, 0, 2};
constexpr Ballot kDecided{};  // a decided report

PaxosValue stop_value(uint64_t next_configuration) {
    StopSign stop;
    stop.next_configuration_id = next_configuration;
    stop.voter_ids[stop.member_count++] = 1;
    stop.voter_ids[stop.member_count++] = 2;
    stop.voter_ids[stop.member_count++] = 4;
    return make_stop_value(stop);
}

std::string name_of(const PaxosValue& v) {
    if (v.is_stop()) return "stop" + std::to_string(v.stop.next_configuration_id);
    if (v.is_command(CommandKind::pair)) return "pair" + std::to_string(v.command.pair.first);
    if (v.is_command(CommandKind::noop)) return "noop";
    return "other";
}

struct Reported {
    uint32_t voter;
    uint64_t slot;
    PaxosValue value;
    Ballot ballot;
};

class StopSignElection : public CoreFixture {
protected:
    // Node 1 of {1, 2, 3} campaigns above every reported ballot.
    void campaign() {
        state->promised = Ballot{9, 0, 3};
        init_voter(1, {1, 2, 3});
        ASSERT_TRUE(step(paxos_campaign(*core, out)));
        loop_back();
    }

    void report(const Reported& r) {
        PaxosMessage p = msg(MessageKind::promise, r.voter, 1);
        p.ballot = core->ballot;
        p.slot = r.slot;
        p.value = r.value;
        p.accepted_ballot = r.ballot;
        ASSERT_TRUE(dispatch(p));
    }

    // Voter `voter` ends its answer to the current range with `count`
    // promises sent.
    void close_range(uint32_t voter, uint32_t count, bool more) {
        PaxosMessage r = msg(MessageKind::promise_range, voter, 1);
        r.ballot = core->ballot;
        r.from_slot = core->prepare_from;
        r.to_slot = core->prepare_from + 63;
        r.count = count;
        r.more = more;
        ASSERT_TRUE(dispatch(r));
    }

    // slot -> value of the accepts (or commits) sent to voter 2 by the last step.
    std::map<uint64_t, std::string> to_voter_2(MessageKind kind) const {
        std::map<uint64_t, std::string> r;
        for (const PaxosMessage& m : sent(kind))
            if (m.to == 2) r[m.slot] = name_of(m.value);
        return r;
    }
};

// Stop sign for configuration 2 (ending this one) at slot 2, pair 1 at slot
// 1, and values past the stop sign under lower, equal and higher ballots,
// with and without gaps, decided or not. Voter 2 reports everything but the
// stop sign, voter 3 only the stop sign; voter 2's range completes the
// election.
TEST_F(StopSignElection, ACollectedStopSignAgainstTheValuesPastIt) {
    struct Case {
        const char* what;
        std::vector<Reported> reported;
        std::map<uint64_t, std::string> accepts;
        std::map<uint64_t, std::string> commits;
        bool sealed;
    };
    const PaxosValue stop = stop_value(2);
    const PaxosValue earlier_stop = stop_value(1);
    const Case cases[] = {
        {"a value past it under a lower ballot",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kLow}},
         {{1, "pair1"}, {2, "stop2"}},
         {},
         true},
        {"a value past it under the same ballot",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kMid}},
         {{1, "pair1"}, {2, "stop2"}},
         {},
         true},
        {"a value past it under a higher ballot",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kHigh}},
         {{1, "pair1"}, {2, "noop"}, {3, "pair3"}},
         {},
         false},
        {"a gap, then a value under a lower ballot",
         {{3, 2, stop, kMid}, {2, 5, pair_value(5), kLow}},
         {{1, "pair1"}, {2, "stop2"}},
         {},
         true},
        {"a gap, then a value under a higher ballot",
         {{3, 2, stop, kMid}, {2, 5, pair_value(5), kHigh}},
         {{1, "pair1"}, {2, "noop"}, {3, "noop"}, {4, "noop"}, {5, "pair5"}},
         {},
         false},
        {"a lower value, then a higher one further on",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kLow}, {2, 4, pair_value(4), kHigh}},
         {{1, "pair1"}, {2, "noop"}, {3, "pair3"}, {4, "pair4"}},
         {},
         false},
        // Only a journal written before leaders kept to their stop sign
        // holds both decided: the stop sign is kept.
        {"a value past it reported decided",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kDecided}},
         {{1, "pair1"}, {2, "stop2"}},
         {},
         true},
        {"a value past it reported decided, and accepted under a higher ballot",
         {{3, 2, stop, kMid}, {2, 3, pair_value(3), kDecided}, {3, 3, pair_value(3), kHigh}},
         {{1, "pair1"}, {2, "noop"}},
         {{3, "pair3"}},
         false},
        {"a decided stop sign, a value past it under a higher ballot",
         {{3, 2, stop, kDecided}, {2, 3, pair_value(3), kHigh}},
         {{1, "pair1"}},
         {{2, "stop2"}},
         true},
        {"a decided report outranks an accepted stop sign",
         {{3, 2, stop, kHigh}, {2, 2, pair_value(2), kDecided}, {2, 3, pair_value(3), kLow}},
         {{1, "pair1"}, {3, "pair3"}},
         {{2, "pair2"}},
         false},
        {"a second stop sign further on, passed over the first",
         {{3, 2, stop, kLow}, {2, 3, pair_value(3), kMid}, {2, 4, stop, kMid}, {2, 5, pair_value(5), kLow}},
         {{1, "pair1"}, {2, "noop"}, {3, "pair3"}, {4, "stop2"}},
         {},
         true},
        // A stop sign of an earlier configuration ends nothing here.
        {"an earlier configuration's stop sign",
         {{3, 2, earlier_stop, kMid}, {2, 3, pair_value(3), kLow}},
         {{1, "pair1"}, {2, "stop1"}, {3, "pair3"}},
         {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        campaign();
        uint32_t from_voter_2 = 1;
        report({2, 1, pair_value(1), kLow});
        for (const Reported& r : c.reported) {
            report(r);
            if (r.voter == 2) from_voter_2++;
        }
        close_range(2, from_voter_2, false);
        EXPECT_EQ(core->role, PaxosRole::leader);
        EXPECT_EQ(to_voter_2(MessageKind::accept), c.accepts);
        EXPECT_EQ(to_voter_2(MessageKind::commit), c.commits);
        EXPECT_EQ(core->sealed, c.sealed);
        if (c.sealed) {
            EXPECT_EQ(paxos_propose(*core, pair_value(9), out).error(), Error::LogSealed);
        }
    }
}

// The stop sign in the first range, the value that settles it in the
// second: nothing at or past the stop sign goes out before the last range
// has come.
TEST_F(StopSignElection, TheStopSignWaitsForTheLastRange) {
    struct Case {
        const char* what;
        Ballot past;
        std::map<uint64_t, std::string> second_accepts;
    };
    const Case cases[] = {
        {"settled by a higher ballot", kHigh, {{10, "noop"}, {70, "pair70"}}},
        {"a lower ballot leaves it standing", kLow, {{10, "stop2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        campaign();
        report({3, 10, stop_value(2), kMid});
        close_range(3, 1, true);
        std::map<uint64_t, std::string> first = to_voter_2(MessageKind::accept);
        EXPECT_EQ(first.size(), 9u);  // the no-ops at 1 to 9
        EXPECT_EQ(first.count(10), 0u);
        EXPECT_EQ(core->role, PaxosRole::candidate);
        ASSERT_EQ(core->prepare_from, 65u);
        loop_back();
        report({2, 70, pair_value(70), c.past});
        close_range(2, 1, false);
        EXPECT_EQ(core->role, PaxosRole::leader);
        std::map<uint64_t, std::string> second = to_voter_2(MessageKind::accept);
        // Every no-op between them goes out with the value.
        for (uint64_t s = 11; s < 70 && c.past == kHigh; s++) EXPECT_EQ(second[s], "noop") << s;
        for (auto& [slot, name] : c.second_accepts) EXPECT_EQ(second[slot], name) << slot;
        if (c.past == kLow) {
            EXPECT_EQ(second.size(), 1u);
        }
    }
}

// The finding on the old rule: the leader proposed the stop sign at 2 and
// the older value at 3, and 3 gathered its quorum first, so the
// configuration decided (and journaled) 3 past its end.
TEST_F(StopSignElection, NoSlotPastTheStopSignIsDecidedWhateverItsAnswersOrder) {
    campaign();
    report({3, 2, stop_value(2), kMid});
    report({2, 3, pair_value(3), kLow});
    close_range(2, 1, false);
    ASSERT_EQ(core->role, PaxosRole::leader);
    for (uint64_t slot : {3u, 2u, 1u}) {
        PaxosMessage a = msg(MessageKind::accepted, 2, 1);
        a.ballot = core->ballot;
        a.slot = slot;
        ASSERT_TRUE(dispatch(a));
        for (const PersistRecord& r : out.records()) EXPECT_LE(r.slot, 2u);
        for (const PaxosMessage& m : out.messagesSlice()) EXPECT_LE(m.slot, 2u);
    }
    EXPECT_EQ(core->decided_slot, 2u);
    EXPECT_TRUE(core->decided_stop_present);
    // Nor does a retransmission or a learn answer carry anything past it.
    paxos_leader_retransmit(*core, 2, out);
    for (const PaxosMessage& m : out.messagesSlice()) EXPECT_LE(m.slot, 2u);
}

// A candidate behind the decided horizon of a voter that decided the stop
// sign cannot see it: it learns before proposing anything past the horizon.
TEST_F(StopSignElection, ABehindCandidateLearnsBeforeProposingPastTheHorizon) {
    campaign();
    report({2, 3, pair_value(3), kLow});
    PaxosMessage r = msg(MessageKind::promise_range, 2, 1);
    r.ballot = core->ballot;
    r.from_slot = core->prepare_from;
    r.to_slot = core->prepare_from + 63;
    r.count = 1;
    r.decided_slot = 2;
    ASSERT_TRUE(dispatch(r));
    EXPECT_EQ(core->role, PaxosRole::candidate);
    EXPECT_TRUE(sent(MessageKind::accept).empty());
    ASSERT_EQ(sent(MessageKind::learn).size(), 1u);
    // The stop sign comes: the configuration ends at 2 and the value at 3
    // is never proposed in it.
    ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
    ASSERT_TRUE(dispatch(commit(2, 1, 2, stop_value(2))));
    ASSERT_TRUE(step(paxos_tick(*core, out)));
    EXPECT_EQ(core->role, PaxosRole::leader);
    EXPECT_TRUE(sent(MessageKind::accept).empty());
}

// A stop sign held across the ranges, and what ends the hold: a candidacy
// started again (the stop sign is then only what the new quorum reports),
// or a voter that decided up to it (the candidate learns it first).
TEST_F(StopSignElection, AHeldStopSignEndsWithItsElectionOrAtTheDecidedHorizon) {
    // Held: voter 3 reported the stop sign at 10 in the first range.
    auto hold = [&] {
        core = test::whole_walking_core();
        out.reset();
        campaign();
        report({3, 10, stop_value(2), kMid});
        close_range(3, 1, true);
        ASSERT_EQ(core->held_stop_slot, 10u);
        ASSERT_EQ(core->prepare_from, 65u);
    };
    {
        SCOPED_TRACE("a second candidacy, voter 3 silent");
        hold();
        ASSERT_TRUE(step(paxos_campaign(*core, out)));
        loop_back();
        report({2, 40, pair_value(40), kLow});
        close_range(2, 1, false);
        ASSERT_EQ(core->role, PaxosRole::leader);
        std::map<uint64_t, std::string> accepts = to_voter_2(MessageKind::accept);
        for (uint64_t slot = 1; slot < 40; slot++) EXPECT_EQ(accepts[slot], "noop") << slot;
        EXPECT_EQ(accepts[40], "pair40");
        EXPECT_FALSE(core->sealed);
    }
    {
        SCOPED_TRACE("a voter decided through the stop sign");
        hold();
        loop_back();
        PaxosMessage r = msg(MessageKind::promise_range, 2, 1);
        r.ballot = core->ballot;
        r.from_slot = core->prepare_from;
        r.to_slot = core->prepare_from + 63;
        r.decided_slot = 10;
        ASSERT_TRUE(dispatch(r));
        // Nothing lies past the horizon: it leads, learning up to it first.
        EXPECT_EQ(core->held_stop_slot, 0u);
        EXPECT_TRUE(sent(MessageKind::accept).empty());
        ASSERT_EQ(sent(MessageKind::learn).size(), 1u);
        for (uint64_t slot = 1; slot < 10; slot++) ASSERT_TRUE(dispatch(commit(2, 1, slot, make_noop_value())));
        ASSERT_TRUE(dispatch(commit(2, 1, 10, stop_value(2))));
        ASSERT_TRUE(step(paxos_tick(*core, out)));
        EXPECT_EQ(core->role, PaxosRole::leader);
        EXPECT_EQ(paxos_propose(*core, pair_value(11), out).error(), Error::LogSealed);
    }
}

}  // namespace
}  // namespace qv
