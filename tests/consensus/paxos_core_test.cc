#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/consensus/core_fixture.h"

namespace qv {
namespace {

using test::CoreFixture;
using test::pair_value;
using test::voter_set;

const Ballot kB2{1, 2, 2};  // ballot of a leader with node id 2

// --- Initialisation ---------------------------------------------------------

TEST_F(CoreFixture, VoterInitDropsUndecidedSlotsAtOrBelowTheFloor) {
    state->window[90].slot = 90;
    state->window[90].accepted = true;
    state->window[90].accepted_value = pair_value(90);
    state->window[101].slot = 101;
    state->window[101].accepted = true;
    state->window[101].accepted_value = pair_value(101);
    init_voter(1, {1, 2, 3}, 100);
    EXPECT_EQ(core->window[90].slot, 0u);
    EXPECT_EQ(core->window[101].slot, 101u);
    EXPECT_EQ(core->decided_slot, 100u);
    EXPECT_EQ(core->memory_floor, 100u);
    EXPECT_EQ(core->next_slot, 102u);
    EXPECT_EQ(core->promise_quorum, 2);
    EXPECT_EQ(core->accept_quorum, 2);
}

TEST_F(CoreFixture, FloorIsTheLargerOfTrimAndAppliedSlot) {
    struct Case {
        uint64_t trim, applied, floor;
        bool learner;
    };
    const Case cases[] = {
        {500, 100, 500, false}, {100, 500, 500, false}, {0, 0, 0, false},
        // A restarted learner resumes after what it applied, like a voter.
        {500, 100, 500, true},  {0, 300, 300, true},
    };
    for (const Case& c : cases) {
        auto st = make_acceptor_state();
        st->trim_marker.trim_slot = c.trim;
        st->window[200].slot = 200;  // decided, kept when above the floor
        st->window[200].decided = true;
        auto k = make_paxos_core();
        Status s = c.learner ? paxos_init_learner(*k, 9, 1, voter_set({1, 2, 3}), *st, c.applied)
                             : paxos_init_voter(*k, 1, 1, voter_set({1, 2, 3}), *st, c.applied, 1);
        ASSERT_TRUE(s);
        EXPECT_EQ(k->memory_floor, c.floor);
        EXPECT_EQ(k->decided_slot, c.floor);
        EXPECT_EQ(k->next_slot, std::max<uint64_t>(c.floor, 200) + 1);
        EXPECT_EQ(k->voter, !c.learner);
        EXPECT_EQ(k->campaign_enabled, !c.learner);
    }
}

TEST_F(CoreFixture, InitWithTheLastSlotHeldKeepsNextSlotValid) {
    // An accept for the very last slot number must not wrap the next slot to
    // 0, which every later step would take for a broken invariant.
    WindowSlot& w = state->window[UINT64_MAX % kWindowSlots];
    w.slot = UINT64_MAX;
    w.accepted = true;
    w.accepted_value = pair_value(1);
    init_voter(1, {1});
    EXPECT_EQ(core->next_slot, UINT64_MAX);
    EXPECT_TRUE(step(paxos_tick(*core, out)));
    auto learner = make_paxos_core();
    ASSERT_TRUE(paxos_init_learner(*learner, 9, 1, voter_set({1}), *state, 0));
    EXPECT_EQ(learner->next_slot, UINT64_MAX);
}

TEST_F(CoreFixture, InitRefusesBadArguments) {
    struct Case {
        const char* name;
        bool learner;
        uint32_t node;
        uint64_t configuration;
        VoterSet voters;
        Error expected;
    };
    VoterSet ten = voter_set({1, 2, 3, 4, 5, 6, 7, 8, 9});
    ten.count = 10;  // one more than there is room for
    const Case cases[] = {
        {"configuration 0", false, 1, 0, voter_set({1}), Error::InvalidConfigurationId},
        {"not among the voters", false, 4, 1, voter_set({1, 2, 3}), Error::NotMember},
        {"no voters", false, 1, 1, voter_set({}), Error::NotMember},
        {"ten voters", false, 1, 1, ten, Error::InvalidVoterCount},
        {"voter listed twice", false, 1, 1, voter_set({1, 2, 1}), Error::InvalidVoterSet},
        {"learner configuration 0", true, 9, 0, voter_set({1}), Error::InvalidConfigurationId},
        {"learner node 0", true, 0, 1, voter_set({1}), Error::InvalidNodeId},
        {"learner among the voters", true, 2, 1, voter_set({1, 2}), Error::LearnerIsVoter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = c.learner ? paxos_init_learner(*core, c.node, c.configuration, c.voters, *state, 0)
                             : paxos_init_voter(*core, c.node, c.configuration, c.voters, *state, 0, 0);
        ASSERT_FALSE(s);
        EXPECT_EQ(error_name(s.error()), error_name(c.expected));
    }
}

TEST_F(CoreFixture, SealedFromTheStartByAStopSignForANewerConfiguration) {
    StopSign stop;
    stop.next_configuration_id = 7;
    stop.member_count = 1;
    stop.voter_ids[0] = 1;
    struct Case {
        const char* name;
        uint64_t next_configuration;
        bool decided;
        bool sealed;
    };
    const Case cases[] = {
        {"decided, newer", 7, true, true},
        {"accepted, newer", 7, false, true},
        {"decided, same configuration", 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = make_acceptor_state();
        stop.next_configuration_id = c.next_configuration;
        WindowSlot& w = st->window[12];
        w.slot = 12;
        w.accepted = !c.decided;
        w.decided = c.decided;
        (c.decided ? w.decided_value : w.accepted_value) = make_stop_value(stop);
        auto k = make_paxos_core();
        ASSERT_TRUE(paxos_init_voter(*k, 1, 6, voter_set({1}), *st, 0, 0));
        EXPECT_EQ(k->sealed, c.sealed);
        EXPECT_EQ(k->decided_stop_present, c.sealed && c.decided);
    }
}

// --- Message handling -------------------------------------------------------

TEST_F(CoreFixture, DispatchChecksSenderRecipientAndCounts) {
    init_voter(1, {1, 2, 3});
    struct Case {
        const char* name;
        PaxosMessage m;
        Error expected;  // None: accepted without an error
        bool answered;
    };
    PaxosMessage hb = msg(MessageKind::heartbeat, 2, 9);
    PaxosMessage stranger_hb = msg(MessageKind::heartbeat, 4, 1);
    PaxosMessage learn0 = msg(MessageKind::learn, 2, 1);
    learn0.from_slot = 1;
    learn0.count = 0;
    PaxosMessage learn65 = learn0;
    learn65.count = 65;
    PaxosMessage learn_slot0 = learn0;
    learn_slot0.from_slot = 0;
    learn_slot0.count = 1;
    PaxosMessage prepare0 = msg(MessageKind::prepare, 2, 1);
    prepare0.ballot = kB2;
    PaxosMessage accept0 = accept(2, 1, kB2, 0, pair_value(1));
    PaxosMessage range_big = msg(MessageKind::promise_range, 2, 1);
    range_big.count = 65;
    const Case cases[] = {
        {"addressed to node 9", hb, Error::WrongRecipient, false},
        {"heartbeat from a non-voter", stranger_hb, Error::NotMember, false},
        {"learn count 0 is dropped", learn0, Error::None, false},
        {"learn count 65 is dropped", learn65, Error::None, false},
        {"promise_range count 65 is dropped", range_big, Error::None, false},
        {"learn from slot 0", learn_slot0, Error::InvalidSlot, false},
        {"prepare from slot 0", prepare0, Error::InvalidSlot, false},
        {"accept at slot 0", accept0, Error::InvalidSlot, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status s = dispatch(c.m);
        if (c.expected == Error::None) {
            ASSERT_TRUE(s) << error_name(s.error());
            EXPECT_TRUE(out.messagesSlice().empty());
            EXPECT_TRUE(out.records().empty());
            EXPECT_TRUE(out.learn_requests().empty());
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(error_name(s.error()), error_name(c.expected));
        }
    }
    // Dropped learns acknowledged nothing, and neither does a prepare: a
    // candidate asking for a later range has not decided what lies below it.
    EXPECT_EQ(core->acknowledged[1], 0u);
    PaxosMessage later_range = msg(MessageKind::prepare, 2, 1);
    later_range.ballot = kB2;
    later_range.from_slot = 129;
    ASSERT_TRUE(dispatch(later_range));
    EXPECT_EQ(core->acknowledged[1], 0u);
}

TEST_F(CoreFixture, LearnerTakesOnlyCommits) {
    ASSERT_TRUE(paxos_init_learner(*core, 9, 1, voter_set({1, 2, 3}), *state, 0));
    PaxosMessage hb = msg(MessageKind::heartbeat, 2, 9);
    hb.ballot = kB2;
    Status s = dispatch(hb);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::LearnerMessageForbidden);
    ASSERT_TRUE(dispatch(commit(2, 9, 1, pair_value(1))));
    EXPECT_EQ(decided_slots(), std::vector<uint64_t>{1});
    EXPECT_EQ(core->leader, 2u);
    EXPECT_EQ(step(paxos_campaign(*core, out)).error(), Error::NotVoter);
}

TEST_F(CoreFixture, PrepareAnswersSixtyFourPromisesAndTheRange) {
    init_voter(1, {1, 2, 3});
    for (uint64_t s = 1; s <= 100; s++) ASSERT_TRUE(dispatch(accept(2, 1, kB2, s, pair_value(s))));
    core->election_ticks = kElectionTimeoutTicks;  // leader 2 went silent
    const Ballot b3{2, 3, 3};
    PaxosMessage prepare = msg(MessageKind::prepare, 3, 1);
    prepare.ballot = b3;
    prepare.from_slot = 1;
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(dispatch(prepare));
        // The same ballot again is answered in full without a new record.
        EXPECT_EQ(out.records().size(), round == 0 ? 1u : 0u);
        auto promises = sent(MessageKind::promise);
        ASSERT_EQ(promises.size(), 64u);
        for (size_t i = 0; i < 64; i++) {
            EXPECT_EQ(promises[i].slot, i + 1);
            EXPECT_EQ(promises[i].accepted_ballot, kB2);
            EXPECT_EQ(promises[i].ballot, b3);
            EXPECT_TRUE(paxos_value_equal(promises[i].value, pair_value(i + 1)));
        }
        auto range = sent(MessageKind::promise_range);
        ASSERT_EQ(range.size(), 1u);
        EXPECT_EQ(range[0].count, 64u);
        EXPECT_TRUE(range[0].more);
        EXPECT_EQ(range[0].from_slot, 1u);
        EXPECT_EQ(range[0].to_slot, 64u);
        EXPECT_EQ(core->promised, b3);
        EXPECT_EQ(core->leader, 3u);
    }
    // A lower ballot is refused with what this voter promised.
    prepare.ballot = kB2;
    ASSERT_TRUE(dispatch(prepare));
    auto nacks = sent(MessageKind::nack);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].ballot, kB2);
    EXPECT_EQ(nacks[0].promised_ballot, b3);
    EXPECT_TRUE(out.records().empty());
}

TEST_F(CoreFixture, CommitsOutOfOrderLeaveInSlotOrder) {
    init_voter(1, {1, 2, 3});
    for (uint64_t s = 1; s <= 5; s++) ASSERT_TRUE(dispatch(commit(2, 1, s, pair_value(s))));
    ASSERT_TRUE(dispatch(commit(2, 1, 7, pair_value(7))));
    EXPECT_TRUE(decided_slots().empty());
    EXPECT_EQ(out.records().size(), 1u);
    ASSERT_TRUE(dispatch(commit(2, 1, 6, pair_value(6))));
    EXPECT_EQ(decided_slots(), (std::vector<uint64_t>{6, 7}));
    EXPECT_EQ(core->decided_slot, 7u);
    // A repeat is harmless; a different value for a decided slot is fatal.
    ASSERT_TRUE(dispatch(commit(2, 1, 7, pair_value(7))));
    EXPECT_TRUE(out.records().empty());
    EXPECT_EQ(dispatch(commit(2, 1, 7, pair_value(8))).error(), Error::ConflictingCommit);
}

TEST_F(CoreFixture, NextCommitIsDecidedEvenWhenItsPositionIsTaken) {
    init_voter(1, {1, 2, 3});
    // Slot 2049 sits, undecided, at the position slot 1 needs.
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 2049, pair_value(2049))));
    ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
    EXPECT_EQ(decided_slots(), std::vector<uint64_t>{1});
    ASSERT_EQ(out.records().size(), 1u);
    EXPECT_EQ(out.records()[0].kind, JournalRecordKind::commit);
    EXPECT_EQ(core->window[1].slot, 2049u);
    // A later slot with a taken position is not the next one: ignored.
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 2051, pair_value(2051))));
    ASSERT_TRUE(dispatch(commit(2, 1, 3, pair_value(3))));
    EXPECT_TRUE(decided_slots().empty());
    EXPECT_TRUE(out.records().empty());
}

TEST_F(CoreFixture, AcceptUnderTheSameBallotMustCarryTheSameValue) {
    init_voter(1, {1, 2, 3});
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 5, pair_value(5))));
    EXPECT_EQ(out.records().size(), 1u);
    EXPECT_EQ(sent(MessageKind::accepted).size(), 1u);
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 5, pair_value(5))));
    EXPECT_TRUE(out.records().empty());
    EXPECT_EQ(sent(MessageKind::accepted).size(), 1u);
    EXPECT_EQ(dispatch(accept(2, 1, kB2, 5, pair_value(6))).error(), Error::ConflictingValue);
    // An accept under a lower ballot than promised is refused.
    core->election_ticks = kElectionTimeoutTicks;  // leader 2 went silent
    PaxosMessage prepare = msg(MessageKind::prepare, 3, 1);
    prepare.ballot = {5, 3, 3};
    prepare.from_slot = 1;
    ASSERT_TRUE(dispatch(prepare));
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 6, pair_value(6))));
    EXPECT_EQ(sent(MessageKind::nack).size(), 1u);
    EXPECT_TRUE(out.records().empty());
}

// A nack naming a higher promise: only a leader that no longer hears a
// quorum without that voter steps down, and then waits an election timeout.
// A leader the others still hear runs its election again above the nack's
// ballot, and a candidate goes on; both outbid the nack next time. A nack
// for a ballot this member no longer holds changes nothing.
TEST_F(CoreFixture, NackDeposesOnlyALeaderWithoutAQuorum) {
    struct Case {
        const char* what;
        bool leader;
        bool quorum_heard;
        bool own_ballot;
        PaxosRole role_after;
    };
    const Case cases[] = {
        {"leader hearing a quorum", true, true, true, PaxosRole::candidate},
        {"leader hearing no quorum without the sender", true, false, true, PaxosRole::follower},
        {"candidate", false, false, true, PaxosRole::candidate},
        {"a ballot no longer held", true, true, false, PaxosRole::leader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        if (c.leader) {
            become_leader({2});
        } else {
            ASSERT_TRUE(step(paxos_campaign(*core, out)));
        }
        if (!c.quorum_heard) core->silent_ticks[1] = kElectionTimeoutTicks;  // voter 2 silent
        const Ballot own = core->ballot;
        core->election_ticks = 5;
        PaxosMessage nack = msg(MessageKind::nack, 3, 1);
        nack.ballot = c.own_ballot ? own : Ballot{own.round - 1, 0, 1};
        nack.promised_ballot = {9, 3, 3};
        ASSERT_TRUE(dispatch(nack));
        EXPECT_EQ(core->role, c.role_after);
        if (!c.own_ballot) continue;
        EXPECT_EQ(core->highest_round_seen, 9u);
        if (c.role_after == PaxosRole::follower) {
            EXPECT_EQ(core->leader, 3u);
            EXPECT_EQ(core->election_ticks, 0u);
        }
        if (c.leader && c.quorum_heard) {
            // At once above the nack's ballot, to every voter.
            EXPECT_EQ(core->ballot.round, 10u);
            EXPECT_EQ(sent(MessageKind::prepare).size(), 3u);
        }
        if (!c.leader) {
            EXPECT_EQ(core->ballot, own);
            ASSERT_TRUE(step(paxos_campaign(*core, out)));
            EXPECT_EQ(core->ballot.round, 10u);
        }
    }
}

// Commits restart no election timer and renew no lease, even from the
// proven leader: a leader deposed since keeps answering a follower's learns
// with them. Its follower promises another candidate once the lease ends and
// campaigns itself after an election timeout.
TEST_F(CoreFixture, CommitsKeepNoLeaderInPlace) {
    init_voter(1, {1, 2, 3});
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1))));
    ASSERT_TRUE(core->leader_proven);
    for (uint32_t t = 1; t <= kLeaseTicks; t++) {
        ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
        ASSERT_TRUE(step(paxos_tick(*core, out)));
    }
    EXPECT_EQ(core->leader, 2u);
    PaxosMessage prepare = msg(MessageKind::prepare, 3, 1);
    prepare.ballot = {9, 3, 3};
    prepare.from_slot = 2;
    ASSERT_TRUE(dispatch(prepare));
    EXPECT_EQ(core->promised, prepare.ballot);

    // Named, unproven, by the commits of a voter when none is known.
    core = test::whole_walking_core();
    out.reset();
    init_voter(1, {1, 2, 3});
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1))));
    for (uint32_t t = 1; t <= kElectionTimeoutTicks; t++) {
        ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
        ASSERT_TRUE(step(paxos_tick(*core, out)));
    }
    EXPECT_EQ(core->role, PaxosRole::candidate);
}

// A heartbeat below the promise is refused with a nack. A voter that
// promised a candidacy nobody followed (its own, from a cut) takes it as its
// leader's contact and stops campaigning; a leader, or a follower holding
// another leader a lease, does not.
TEST_F(CoreFixture, HeartbeatBelowThePromise) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        PaxosRole role_after;
        uint32_t leader_after;
    };
    const Case cases[] = {
        {"own candidacy", [&] { ASSERT_TRUE(step(paxos_campaign(*core, out))); loop_back(); },
         PaxosRole::follower, 3},
        {"leader", [&] { become_leader({2}); }, PaxosRole::leader, 1},
        {"follower of a leader it hears",
         [&] {
             ASSERT_TRUE(dispatch(accept(2, 1, {5, 2, 2}, 1, pair_value(1))));
             core->election_ticks = 4;
         },
         PaxosRole::follower, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        core->promised = {4, 1, 1};
        core->highest_round_seen = 4;
        c.setup();
        const uint32_t ticks = core->election_ticks;
        PaxosMessage hb = msg(MessageKind::heartbeat, 3, 1);
        hb.ballot = {0, 3, 3};
        ASSERT_TRUE(dispatch(hb));
        const auto nacks = sent(MessageKind::nack);
        ASSERT_EQ(nacks.size(), 1u);
        EXPECT_EQ(nacks[0].promised_ballot, core->promised);
        EXPECT_TRUE(sent(MessageKind::learn).empty());
        EXPECT_EQ(core->role, c.role_after);
        EXPECT_EQ(core->leader, c.leader_after);
        EXPECT_EQ(core->election_ticks, c.leader_after == 3 ? 0u : ticks);
        // Even as the leader it stops campaigning against, a refused one
        // is no contact for the freshness of reads.
        EXPECT_FALSE(paxos_heartbeat_from_followed_leader(*core, hb));
    }
}

TEST_F(CoreFixture, HeartbeatFromTheLeaderAsksForMissingSlots) {
    init_voter(1, {1, 2, 3});
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1))));
    PaxosMessage hb = msg(MessageKind::heartbeat, 2, 1);
    hb.ballot = kB2;
    hb.decided_slot = 40;
    ASSERT_TRUE(dispatch(hb));
    auto learns = sent(MessageKind::learn);
    ASSERT_EQ(learns.size(), 1u);
    EXPECT_EQ(learns[0].to, 2u);
    EXPECT_EQ(learns[0].from_slot, 1u);
    EXPECT_EQ(learns[0].count, 64u);
    EXPECT_EQ(core->acknowledged[1], 40u);
    // With nothing missing the heartbeat is still answered, so the leader
    // knows it is heard; one slot is asked for, not a range already on its
    // way.
    hb.decided_slot = 0;
    ASSERT_TRUE(dispatch(hb));
    learns = sent(MessageKind::learn);
    ASSERT_EQ(learns.size(), 1u);
    EXPECT_EQ(learns[0].from_slot, 1u);
    EXPECT_EQ(learns[0].count, 1u);
    // A heartbeat above the promised ballot promises nothing, yet it comes
    // from a leader this voter would accept from: it is answered and keeps
    // this voter from campaigning.
    hb.ballot = {7, 2, 2};
    core->election_ticks = 5;
    ASSERT_TRUE(dispatch(hb));
    EXPECT_TRUE(paxos_heartbeat_from_followed_leader(*core, hb));
    EXPECT_EQ(core->election_ticks, 0u);
    EXPECT_EQ(core->promised, kB2);
    EXPECT_TRUE(out.records().empty());
    EXPECT_EQ(sent(MessageKind::learn).size(), 1u);
}

// A member that does not vote (node 4) is served as a voter is, but records
// no acknowledged slot.
TEST_F(CoreFixture, LearnIsServedFromTheWindowAndTheJournal) {
    for (uint32_t requester : {3u, 4u}) {
        SCOPED_TRACE(requester);
        core = test::whole_walking_core();
        init_voter(1, {1, 2, 3});
        for (uint64_t s = 1; s <= 10; s++) ASSERT_TRUE(dispatch(commit(2, 1, s, pair_value(s))));
        paxos_advance_memory_floor(*core, 6);  // journaled up to 6
        EXPECT_EQ(core->memory_floor, 6u);
        PaxosMessage learn = msg(MessageKind::learn, requester, 1);
        learn.from_slot = 4;
        learn.count = 64;
        ASSERT_TRUE(dispatch(learn));
        ASSERT_EQ(out.learn_requests().size(), 1u);
        EXPECT_EQ(out.learn_requests()[0].from_slot, 4u);
        EXPECT_EQ(out.learn_requests()[0].count, 3u);  // 4, 5, 6 from the journal
        EXPECT_EQ(out.learn_requests()[0].requester, requester);
        auto commits = sent(MessageKind::commit);
        ASSERT_EQ(commits.size(), 7u);  // 4..10 still in the window
        for (const PaxosMessage& m : commits) EXPECT_EQ(m.to, requester);
        EXPECT_EQ(core->acknowledged[2], requester == 3 ? 3u : 0u);
        EXPECT_EQ(core->acknowledged[1], 0u);
    }
}

// A learner answers no learn, whoever asks.
TEST_F(CoreFixture, LearnerRefusesEveryLearn) {
    ASSERT_TRUE(paxos_init_learner(*core, 9, 1, voter_set({1, 2, 3}), *state, 0));
    for (uint32_t requester : {2u, 8u}) {
        PaxosMessage learn = msg(MessageKind::learn, requester, 9);
        learn.from_slot = 1;
        learn.count = 64;
        Status s = dispatch(learn);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), Error::LearnerMessageForbidden);
        EXPECT_TRUE(out.messagesSlice().empty());
    }
}

// --- Elections, proposals, timers ------------------------------------------

TEST_F(CoreFixture, GroupOfOneElectsItselfAndDecidesEachProposalAtOnce) {
    init_voter(1, {1});
    ASSERT_TRUE(step(paxos_campaign(*core, out)));
    auto prepares = sent(MessageKind::prepare);
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(prepares[0].to, 1u);
    loop_back();
    ASSERT_EQ(core->role, PaxosRole::leader);
    for (uint64_t n = 1; n <= 3; n++) {
        auto slot = paxos_propose(*core, pair_value(n), out);
        ASSERT_TRUE(slot.has_value());
        EXPECT_EQ(*slot, n);
        ASSERT_EQ(out.records().size(), 2u);
        EXPECT_EQ(out.records()[0].kind, JournalRecordKind::accept);
        EXPECT_EQ(out.records()[1].kind, JournalRecordKind::commit);
        EXPECT_EQ(decided_slots(), std::vector<uint64_t>{n});
        out.confirmWritesDurable();
        EXPECT_TRUE(out.messagesSlice().empty());
    }
}

TEST_F(CoreFixture, ElectionRecoversTheValueOfTheHighestBallot) {
    struct Report {
        uint64_t value;
        Ballot ballot;  // zero: the voter holds the value as decided
    };
    struct Case {
        const char* name;
        Report from2, from3;
        uint64_t expected;
        bool decided;  // committed at once rather than proposed again
    };
    const Case cases[] = {
        {"higher ballot reported second", {10, {1, 2, 2}}, {20, {3, 3, 3}}, 20, false},
        {"higher ballot reported first", {20, {3, 3, 3}}, {10, {1, 2, 2}}, 20, false},
        {"same round, higher priority wins", {10, {3, 2, 2}}, {20, {3, 3, 3}}, 20, false},
        {"equal ballots keep the earlier report", {10, {3, 3, 3}}, {20, {3, 3, 3}}, 10, false},
        {"a decided value alone is committed", {30, {}}, {30, {}}, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core = make_paxos_core();
        init_voter(1, {1, 2, 3, 4, 5});
        core->highest_round_seen = 5;  // outbid the ballots reported below
        ASSERT_TRUE(step(paxos_campaign(*core, out)));
        loop_back();
        for (auto [from, report] : {std::pair{2u, c.from2}, std::pair{3u, c.from3}}) {
            PaxosMessage p = msg(MessageKind::promise, from, 1);
            p.ballot = core->ballot;
            p.slot = 1;
            p.value = pair_value(report.value);
            p.accepted_ballot = report.ballot;
            ASSERT_TRUE(dispatch(p));
        }
        for (uint32_t from : {2u, 3u}) {
            PaxosMessage r = msg(MessageKind::promise_range, from, 1);
            r.ballot = core->ballot;
            r.from_slot = 1;
            r.to_slot = 64;
            r.count = 1;
            ASSERT_TRUE(dispatch(r));
        }
        ASSERT_EQ(core->role, PaxosRole::leader);
        if (c.decided) {
            EXPECT_EQ(decided_slots(), std::vector<uint64_t>{1});
            EXPECT_TRUE(paxos_value_equal(core->window[1].decided_value, pair_value(c.expected)));
            EXPECT_EQ(sent(MessageKind::commit).size(), 4u);
        } else {
            auto accepts = sent(MessageKind::accept);
            ASSERT_EQ(accepts.size(), 4u);
            EXPECT_TRUE(paxos_value_equal(accepts[0].value, pair_value(c.expected)));
            EXPECT_TRUE(paxos_value_equal(core->proposals[1].value, pair_value(c.expected)));
            EXPECT_EQ(core->window[1].accepted_ballot, core->ballot);
        }
        EXPECT_EQ(core->next_slot, 2u);
    }
}

TEST_F(CoreFixture, PromiseRangeBackwardsIsAnErrorOnlyForTheCurrentCandidacy) {
    init_voter(1, {1, 2, 3});
    ASSERT_TRUE(step(paxos_campaign(*core, out)));
    PaxosMessage range = msg(MessageKind::promise_range, 2, 1);
    range.ballot = core->ballot;
    range.from_slot = 10;
    range.to_slot = 9;
    // Under another ballot the answer is ignored before it is looked at.
    PaxosMessage stale = range;
    stale.ballot.round++;
    ASSERT_TRUE(dispatch(stale));
    EXPECT_EQ(core->role, PaxosRole::candidate);
    EXPECT_EQ(dispatch(range).error(), Error::InvalidPromise);
}

TEST_F(CoreFixture, NoBallotAboveTheLastRound) {
    init_voter(1, {1, 2, 3});
    core->highest_round_seen = UINT64_MAX;
    EXPECT_EQ(step(paxos_campaign(*core, out)).error(), Error::BallotExhausted);
    EXPECT_EQ(core->role, PaxosRole::follower);
    for (int t = 0; t < 9; t++) ASSERT_TRUE(step(paxos_tick(*core, out)));
    EXPECT_EQ(step(paxos_tick(*core, out)).error(), Error::BallotExhausted);
}

TEST_F(CoreFixture, CandidateAsksForTheNextRangeWhenMoreSlotsAreHeld) {
    init_voter(1, {1, 2, 3});
    for (uint64_t s = 1; s <= 70; s++) ASSERT_TRUE(dispatch(accept(2, 1, kB2, s, pair_value(s))));
    ASSERT_TRUE(step(paxos_campaign(*core, out)));
    loop_back();  // its own 64 promises and a range with the more flag
    EXPECT_EQ(core->role, PaxosRole::candidate);
    PaxosMessage range = msg(MessageKind::promise_range, 3, 1);
    range.ballot = core->ballot;
    range.from_slot = 1;
    range.to_slot = 64;
    ASSERT_TRUE(dispatch(range));
    EXPECT_EQ(core->role, PaxosRole::candidate);
    EXPECT_EQ(core->prepare_from, 65u);
    auto prepares = sent(MessageKind::prepare);
    ASSERT_EQ(prepares.size(), 3u);
    for (const PaxosMessage& p : prepares) EXPECT_EQ(p.from_slot, 65u);
    // The first range was re-proposed under the new ballot.
    EXPECT_EQ(core->proposals[64].slot, 64u);
    EXPECT_EQ(core->window[64].accepted_ballot, core->ballot);
}

TEST_F(CoreFixture, CandidateBehindAQuorumLearnsOnceAndWaitsToCatchUp) {
    init_voter(1, {1, 2, 3});
    for (uint64_t s = 1; s <= 200; s++) ASSERT_TRUE(dispatch(commit(2, 1, s, pair_value(s))));
    ASSERT_TRUE(step(paxos_campaign(*core, out)));
    loop_back();
    PaxosMessage range = msg(MessageKind::promise_range, 3, 1);
    range.ballot = core->ballot;
    range.from_slot = 201;
    range.to_slot = 264;
    range.decided_slot = 500;
    ASSERT_TRUE(dispatch(range));
    ASSERT_EQ(core->role, PaxosRole::leader);
    auto learns = sent(MessageKind::learn);
    ASSERT_EQ(learns.size(), 1u);
    EXPECT_EQ(learns[0].to, 3u);
    EXPECT_EQ(learns[0].from_slot, 201u);
    EXPECT_EQ(learns[0].count, 64u);
    EXPECT_EQ(core->next_slot, 501u);
    EXPECT_EQ(core->catch_up_mark, 501u);
    EXPECT_EQ(paxos_propose(*core, pair_value(1), out).error(), Error::LeaderCatchingUp);
    for (uint64_t s = 201; s <= 500; s++) ASSERT_TRUE(dispatch(commit(3, 1, s, pair_value(s))));
    // The voter that answered the learn did not become its known leader.
    EXPECT_TRUE(core->leader_known);
    EXPECT_EQ(core->leader, 1u);
    auto slot = paxos_propose(*core, pair_value(501), out);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot, 501u);
}

TEST_F(CoreFixture, ProposalsStopAtAFullWindow) {
    init_voter(1, {1});
    become_leader({});
    // The floor stays at 0 (nothing reported journaled): 2048 slots fit.
    for (uint64_t n = 1; n <= 2048; n++) {
        auto slot = paxos_propose(*core, pair_value(n), out);
        ASSERT_TRUE(slot.has_value()) << n << " " << error_name(slot.error());
        out.confirmWritesDurable();
    }
    auto full = paxos_propose(*core, pair_value(2049), out);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), Error::WindowFull);
    EXPECT_EQ(core->next_slot, 2049u);
    paxos_advance_memory_floor(*core, 2048);
    EXPECT_TRUE(paxos_propose(*core, pair_value(2049), out).has_value());
}

TEST_F(CoreFixture, RefusedProposalTakesNoSlotAndStoresNothing) {
    init_voter(1, {1, 2, 3});
    become_leader({2});
    const uint64_t next = core->next_slot;
    const uint64_t blocker = next + kWindowSlots;  // same position, later slot
    WindowSlot& w = core->window[next % kWindowSlots];
    w.slot = blocker;
    w.accepted = true;
    w.accepted_ballot = core->ballot;
    w.accepted_value = pair_value(7);
    auto s = paxos_propose(*core, pair_value(1), out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::WindowOverrun);
    EXPECT_EQ(core->next_slot, next);
    EXPECT_FALSE(core->proposals[next % kWindowSlots].present);
    EXPECT_TRUE(out.records().empty());
    EXPECT_TRUE(out.messagesSlice().empty());
}

TEST_F(CoreFixture, ProposeRefusals) {
    init_voter(1, {1, 2, 3});
    EXPECT_EQ(paxos_propose(*core, pair_value(1), out).error(), Error::NotLeader);
    auto learner = make_paxos_core();
    ASSERT_TRUE(paxos_init_learner(*learner, 9, 1, voter_set({1}), *state, 0));
    EXPECT_EQ(paxos_propose(*learner, pair_value(1), out).error(), Error::NotVoter);
    become_leader({2});
    core->next_slot = UINT64_MAX;
    core->memory_floor = UINT64_MAX - 5;
    core->decided_slot = UINT64_MAX - 5;
    EXPECT_EQ(paxos_propose(*core, pair_value(1), out).error(), Error::GlobalSlotExhausted);
}

// Retransmission to a voter starts at the lowest slot it has not
// acknowledged, whatever was sent before, and skips the undecided slots it
// already accepted; a decided slot goes as a commit.
TEST_F(CoreFixture, RetransmissionStartsAtTheLowestSlotNotAcknowledged) {
    init_voter(1, {1, 2, 3, 4, 5});
    become_leader({2, 4});
    for (uint64_t n = 1; n <= 200; n++) {
        ASSERT_TRUE(paxos_propose(*core, pair_value(n), out).has_value());
        out.confirmWritesDurable();
    }
    auto answer = [&](uint32_t from, uint64_t slot, uint64_t decided) {
        PaxosMessage a = msg(MessageKind::accepted, from, 1);
        a.ballot = core->ballot;
        a.slot = slot;
        a.decided_slot = decided;
        ASSERT_TRUE(dispatch(a));
    };
    auto retransmitted = [&](MessageKind kind) {
        out.reset();
        paxos_leader_retransmit(*core, 3, out);
        std::vector<uint64_t> slots;
        for (const PaxosMessage& m : out.messagesSlice()) {
            EXPECT_EQ(m.kind, kind);
            EXPECT_EQ(m.to, 3u);
            slots.push_back(m.slot);
        }
        return slots;
    };
    auto run = [](uint64_t first, uint64_t last) {
        std::vector<uint64_t> r;
        for (uint64_t s = first; s <= last; s++) r.push_back(s);
        return r;
    };
    // Nothing acknowledged: the same lowest 64 again until it is.
    EXPECT_EQ(retransmitted(MessageKind::accept), run(1, 64));
    EXPECT_EQ(retransmitted(MessageKind::accept), run(1, 64));
    // Voters 2 and 4 make a quorum for every slot: voter 3 then gets commits.
    auto quorum_accepts = [&](uint64_t first, uint64_t last) {
        for (uint64_t s = first; s <= last; s++) {
            answer(2, s, 0);
            answer(4, s, 0);
        }
    };
    quorum_accepts(1, 150);
    answer(3, 1, 150);
    for (uint64_t s = 160; s <= 170; s++) answer(3, s, 150);
    std::vector<uint64_t> expect = run(151, 159);
    for (uint64_t s : run(171, 200)) expect.push_back(s);
    EXPECT_EQ(retransmitted(MessageKind::accept), expect);
    quorum_accepts(151, 200);
    ASSERT_EQ(core->decided_slot, 200u);
    EXPECT_EQ(retransmitted(MessageKind::commit), run(151, 200));
    answer(3, 1, 200);
    EXPECT_TRUE(retransmitted(MessageKind::commit).empty());
    // A voter further behind than the window still gets the window's slots.
    core = test::whole_walking_core();
    out.reset();
    init_voter(1, {1, 2, 3, 4, 5}, 5000);
    become_leader({2, 4});
    for (uint64_t n = 1; n <= 10; n++) {
        ASSERT_TRUE(paxos_propose(*core, pair_value(n), out).has_value());
        out.confirmWritesDurable();
    }
    EXPECT_EQ(retransmitted(MessageKind::accept), run(5001, 5010));
    // Learns asking for ranges further ahead (a catch-up sends several at
    // once) do not stand for accepts of the undecided slots below them.
    PaxosMessage learn = msg(MessageKind::learn, 3, 1);
    learn.from_slot = 5008;
    learn.count = 64;
    ASSERT_TRUE(dispatch(learn));
    EXPECT_EQ(retransmitted(MessageKind::accept), run(5001, 5010));
}

TEST_F(CoreFixture, AcceptedFromAQuorumDecidesAndAnnounces) {
    init_voter(1, {1, 2, 3});
    become_leader({2});
    auto slot = paxos_propose(*core, pair_value(1), out);
    ASSERT_TRUE(slot.has_value());
    out.confirmWritesDurable();
    EXPECT_EQ(sent(MessageKind::accept).size(), 2u);
    PaxosMessage acc = msg(MessageKind::accepted, 3, 1);
    acc.ballot = core->ballot;
    acc.slot = *slot;
    ASSERT_TRUE(dispatch(acc));
    EXPECT_EQ(decided_slots(), std::vector<uint64_t>{*slot});
    auto commits = sent(MessageKind::commit);
    ASSERT_EQ(commits.size(), 2u);
    EXPECT_EQ(commits[0].to, 2u);
    EXPECT_EQ(commits[1].to, 3u);
    // A late acceptance of a decided slot changes nothing.
    acc.from = 2;
    ASSERT_TRUE(dispatch(acc));
    EXPECT_TRUE(out.messagesSlice().empty());
}

TEST_F(CoreFixture, TimersDriveElectionsAndHeartbeats) {
    init_voter(1, {1, 2, 3});
    for (int t = 0; t < 9; t++) ASSERT_TRUE(step(paxos_tick(*core, out)));
    EXPECT_EQ(core->role, PaxosRole::follower);
    ASSERT_TRUE(step(paxos_tick(*core, out)));
    EXPECT_EQ(core->role, PaxosRole::candidate);
    EXPECT_EQ(sent(MessageKind::prepare).size(), 3u);
    loop_back();
    PaxosMessage range = msg(MessageKind::promise_range, 2, 1);
    range.ballot = core->ballot;
    range.from_slot = 1;
    range.to_slot = 64;
    ASSERT_TRUE(dispatch(range));
    ASSERT_EQ(core->role, PaxosRole::leader);
    int heartbeats = 0;
    for (int t = 0; t < 9; t++) {
        ASSERT_TRUE(step(paxos_tick(*core, out)));
        heartbeats += int(sent(MessageKind::heartbeat).size());
    }
    EXPECT_EQ(heartbeats, 3 * 2);
}

TEST_F(CoreFixture, NoCampaignNoCandidacy) {
    init_voter(1, {1, 2, 3});
    paxos_set_campaign(*core, false);
    for (int t = 0; t < 100; t++) ASSERT_TRUE(step(paxos_tick(*core, out)));
    EXPECT_EQ(core->role, PaxosRole::follower);
    EXPECT_EQ(step(paxos_campaign(*core, out)).error(), Error::CampaignDisabled);
    // Switching campaigning off sends a candidate back to follower.
    paxos_set_campaign(*core, true);
    ASSERT_TRUE(step(paxos_campaign(*core, out)));
    paxos_set_campaign(*core, false);
    EXPECT_EQ(core->role, PaxosRole::follower);
}

// A leader hears a voter through its answers; one that hears fewer than a
// quorum, itself included, for an election timeout steps down at that tick.
// A voter that only campaigns (it does not hear the leader) does not count.
// A group of one never steps down.
TEST_F(CoreFixture, LeaderWithoutAQuorumStepsDownAfterAnElectionTimeout) {
    struct Case {
        const char* what;
        std::vector<uint32_t> voters;
        std::vector<uint32_t> answering;
        MessageKind answer;
        int steps_down_at;  // tick, or 0: keeps leading
    };
    const Case cases[] = {
        {"three voters, none answers", {1, 2, 3}, {}, MessageKind::learn, 10},
        {"three voters, one answers", {1, 2, 3}, {2}, MessageKind::learn, 0},
        {"three voters, one campaigns", {1, 2, 3}, {2}, MessageKind::prepare, 10},
        {"five voters, one answers", {1, 2, 3, 4, 5}, {2}, MessageKind::learn, 10},
        {"five voters, two answer", {1, 2, 3, 4, 5}, {2, 5}, MessageKind::learn, 0},
        {"group of one", {1}, {}, MessageKind::learn, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        VoterSet vs;
        for (uint32_t v : c.voters) vs.ids[vs.count++] = v;
        ASSERT_TRUE(paxos_init_voter(*core, 1, 1, vs, *state, 0, 1));
        if (c.voters.size() == 1) {
            ASSERT_TRUE(step(paxos_campaign(*core, out)));
            loop_back();
        } else {
            become_leader({2, 3});
        }
        ASSERT_TRUE(paxos_is_leader(*core));
        int stepped_down_at = 0;
        for (int t = 1; t <= 30 && stepped_down_at == 0; t++) {
            for (uint32_t v : c.answering) {
                PaxosMessage answer = msg(c.answer, v, 1);
                answer.from_slot = core->decided_slot + 1;
                answer.count = 1;
                answer.ballot = {0, v, v};  // a lower candidacy: refused
                ASSERT_TRUE(dispatch(answer));
            }
            ASSERT_TRUE(step(paxos_tick(*core, out)));
            if (!paxos_is_leader(*core)) {
                stepped_down_at = t;
                // Nothing more goes out as leader, and no leader is known:
                // the node sees the leadership end at this tick.
                EXPECT_TRUE(sent(MessageKind::heartbeat).empty());
                EXPECT_EQ(core->role, PaxosRole::follower);
                EXPECT_FALSE(core->leader_known);
                EXPECT_FALSE(paxos_quorum_heard(*core));
            }
        }
        EXPECT_EQ(stepped_down_at, c.steps_down_at);
        if (stepped_down_at == 0) continue;
        // It campaigns like any follower, an election timeout later.
        for (uint32_t t = 1; t < kElectionTimeoutTicks; t++) ASSERT_TRUE(step(paxos_tick(*core, out)));
        EXPECT_EQ(core->role, PaxosRole::follower);
        ASSERT_TRUE(step(paxos_tick(*core, out)));
        EXPECT_EQ(core->role, PaxosRole::candidate);
        EXPECT_EQ(sent(MessageKind::prepare).size(), c.voters.size());
    }
}

// A higher prepare from voter 3 is ignored (no answer, no record) while
// this voter leads with a quorum or follows a leader it heard within the
// lease, and taken otherwise. A leader running its election again above a
// nack keeps its lease, and so do its followers, which the re-election
// prepare does not renew.
TEST_F(CoreFixture, LeaseKeepsAWorkingLeaderInPlace) {
    // Following voter 2 with one tick of the lease left when 2 prepares again.
    auto leader_prepares_again = [&] {
        ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1))));
        core->election_ticks = kLeaseTicks - 1;
        PaxosMessage p = msg(MessageKind::prepare, 2, 1);
        p.ballot = {5, 2, 2};
        p.from_slot = core->decided_slot + 1;
        ASSERT_TRUE(dispatch(p));
        ASSERT_EQ(core->promised, p.ballot);
    };
    auto nacked_by_3 = [&] {
        PaxosMessage nack = msg(MessageKind::nack, 3, 1);
        nack.ballot = core->ballot;
        nack.promised_ballot = {8, 3, 3};
        ASSERT_TRUE(dispatch(nack));
        ASSERT_EQ(core->role, PaxosRole::candidate);
        ASSERT_EQ(core->ballot, (Ballot{9, 1, 1}));  // below voter 3's next candidacy
        loop_back();
        ASSERT_EQ(core->promised, core->ballot);  // its own prepare gets through
    };
    StopSign leaves_1_out;
    leaves_1_out.next_configuration_id = 2;
    for (uint32_t v : {2u, 3u, 4u}) leaves_1_out.voter_ids[leaves_1_out.member_count++] = v;
    struct Case {
        const char* what;
        std::function<void()> setup;
        uint32_t sender;
        bool ignored;
    };
    const Case cases[] = {
        {"follower of a leader it hears", [&] { ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1)))); }, 3,
         true},
        {"the leader itself campaigning again",
         [&] { ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1)))); }, 2, false},
        {"leader silent for the lease",
         [&] {
             ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1))));
             core->election_ticks = kLeaseTicks;
         },
         3, false},
        {"follower whose leader runs its election again", leader_prepares_again, 3, true},
        {"follower whose leader runs its election again, lease since ended",
         [&] {
             leader_prepares_again();
             ASSERT_TRUE(step(paxos_tick(*core, out)));
         },
         3, false},
        {"only a candidate heard",
         [&] {
             PaxosMessage p = msg(MessageKind::prepare, 2, 1);
             p.ballot = kB2;
             p.from_slot = 1;
             ASSERT_TRUE(dispatch(p));
         },
         3, false},
        {"commits from a voter not known to lead", [&] { ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1)))); }, 3,
         false},
        {"candidate", [&] { ASSERT_TRUE(step(paxos_campaign(*core, out))); }, 3, false},
        {"leader hearing a quorum", [&] { become_leader({2}); }, 3, true},
        {"leader that lost its quorum",
         [&] {
             become_leader({2});
             core->silent_ticks.fill(kElectionTimeoutTicks);
         },
         3, false},
        {"leader running its election again above a nack",
         [&] {
             become_leader({2});
             nacked_by_3();
         },
         3, true},
        {"leader running its election again, quorum since lost",
         [&] {
             become_leader({2});
             nacked_by_3();
             core->silent_ticks.fill(kElectionTimeoutTicks);
         },
         3, false},
        {"candidate again after its re-election timed out",
         [&] {
             become_leader({2});
             nacked_by_3();
             for (uint32_t t = 0; t < kElectionTimeoutTicks; t++) ASSERT_TRUE(step(paxos_tick(*core, out)));
             ASSERT_EQ(core->role, PaxosRole::candidate);
             ASSERT_GT(core->ballot.round, 9u);
         },
         3, false},
        {"retired by a stop sign",
         [&] {
             ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, make_stop_value(leaves_1_out))));
             ASSERT_TRUE(dispatch(commit(2, 1, 1, make_stop_value(leaves_1_out))));
             ASSERT_TRUE(paxos_retired_by_stop_sign(*core));
         },
         3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        c.setup();
        const Ballot before = core->promised;
        PaxosMessage prepare = msg(MessageKind::prepare, c.sender, 1);
        prepare.ballot = {9, c.sender, c.sender};
        prepare.from_slot = core->decided_slot + 1;
        ASSERT_TRUE(dispatch(prepare));
        if (c.ignored) {
            EXPECT_TRUE(out.messagesSlice().empty());
            EXPECT_TRUE(out.records().empty());
            EXPECT_EQ(core->promised, before);
        } else {
            EXPECT_EQ(sent(MessageKind::promise_range).size(), 1u);
            EXPECT_EQ(core->promised, prepare.ballot);
        }
    }
}

// A large frame part way across stands in for what waits behind it: bytes
// from the proven leader keep a follower from campaigning, and a voter's
// connection taking the leader's bytes keeps the leader from stepping down.
// Nothing else counts: another sender, a leader not yet proven, a member
// that is not a voter, or bytes arriving at a leader.
TEST_F(CoreFixture, FramesPartWayAcrossStandInForWhatWaitsBehindThem) {
    struct Case {
        const char* what;
        std::function<void()> setup;
        std::function<void()> progress;
        int changes_at;  // tick at which the role changes, or 0
    };
    const auto follow_2 = [&] { ASSERT_TRUE(dispatch(accept(2, 1, kB2, 1, pair_value(1)))); };
    const auto lead = [&] { become_leader({2, 3}); };
    const Case cases[] = {
        {"follower, bytes from its leader", follow_2, [&] { paxos_frame_arriving(*core, 2); }, 0},
        {"follower, bytes from another voter", follow_2, [&] { paxos_frame_arriving(*core, 3); }, 10},
        {"follower, bytes sent to its leader", follow_2, [&] { paxos_frame_departing(*core, 2); }, 10},
        {"only a candidate heard",
         [&] {
             PaxosMessage p = msg(MessageKind::prepare, 2, 1);
             p.ballot = kB2;
             p.from_slot = 1;
             ASSERT_TRUE(dispatch(p));
         },
         [&] { paxos_frame_arriving(*core, 2); }, 10},
        {"leader, a voter taking its bytes", lead, [&] { paxos_frame_departing(*core, 2); }, 0},
        {"leader, a member outside the voters taking its bytes", lead, [&] { paxos_frame_departing(*core, 7); }, 10},
        {"leader, bytes arriving from a voter", lead, [&] { paxos_frame_arriving(*core, 2); }, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        c.setup();
        const PaxosRole role = core->role;
        int changed_at = 0;
        for (int t = 1; t <= 30 && changed_at == 0; t++) {
            c.progress();
            ASSERT_TRUE(step(paxos_tick(*core, out)));
            if (core->role != role) changed_at = t;
        }
        EXPECT_EQ(changed_at, c.changes_at);
    }
}

TEST_F(CoreFixture, SyncOnConnect) {
    init_voter(1, {1, 2, 3});
    EXPECT_EQ(step(paxos_sync_voter_on_connect(*core, 9, out)).error(), Error::NotMember);
    EXPECT_EQ(step(paxos_sync_voter_on_connect(*core, 1, out)).error(), Error::InvalidPeer);
    ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));  // 2 is now the known leader
    ASSERT_TRUE(step(paxos_sync_voter_on_connect(*core, 2, out)));
    auto learns = sent(MessageKind::learn);
    ASSERT_EQ(learns.size(), 1u);
    EXPECT_EQ(learns[0].from_slot, 2u);
    ASSERT_TRUE(step(paxos_sync_voter_on_connect(*core, 3, out)));
    EXPECT_TRUE(out.messagesSlice().empty());
}

TEST_F(CoreFixture, DecidedStopSignSealsTheCore) {
    init_voter(1, {1, 2, 3});
    StopSign stop;
    stop.next_configuration_id = 2;
    stop.member_count = 1;
    stop.voter_ids[0] = 4;
    ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
    EXPECT_FALSE(core->sealed);
    ASSERT_TRUE(dispatch(accept(2, 1, kB2, 2, make_stop_value(stop))));
    EXPECT_TRUE(core->sealed);  // accepted anywhere in the window already seals
    EXPECT_FALSE(core->decided_stop_present);
    ASSERT_TRUE(dispatch(commit(2, 1, 2, make_stop_value(stop))));
    EXPECT_TRUE(core->decided_stop_present);
    EXPECT_EQ(core->decided_stop_slot, 2u);
    EXPECT_EQ(core->decided_stop.voter_ids[0], 4u);
}

// A stop sign decided ahead of a gap seals at once, from a commit alone: a
// leader that went on proposing until the gap filled would get values
// decided behind the end of its configuration.
TEST_F(CoreFixture, StopSignDecidedAheadOfAGapSealsAtOnce) {
    init_voter(1, {1, 2, 3});
    StopSign stop;
    stop.next_configuration_id = 2;
    stop.member_count = 1;
    stop.voter_ids[0] = 4;
    ASSERT_TRUE(dispatch(commit(2, 1, 3, make_stop_value(stop))));
    EXPECT_TRUE(core->sealed);
    EXPECT_FALSE(core->decided_stop_present);  // slots 1 and 2 still missing
    ASSERT_TRUE(dispatch(commit(2, 1, 1, pair_value(1))));
    ASSERT_TRUE(dispatch(commit(2, 1, 2, pair_value(2))));
    EXPECT_TRUE(core->sealed);
    EXPECT_TRUE(core->decided_stop_present);
    EXPECT_EQ(core->decided_stop_slot, 3u);
}

// Nothing past the stop sign that ends the configuration is emitted, and
// nothing past it is journaled after its commit, whatever order the commits
// come in and whatever a peer sends: a slot past it belongs to the next
// configuration, which the member learns once its change completes. A slot
// past it committed before the stop sign was known is journaled ahead of the
// stop sign's commit, which makes it void for every reader of the journal.
// Stop sign at slot 3, a later configuration's at 6; once the stop sign is
// decided, an accept past it is refused too.
TEST_F(CoreFixture, NothingPastTheStopSignIsDecidedInItsConfiguration) {
    struct Case {
        const char* what;
        std::vector<uint64_t> order;  // slots committed, one step each
        size_t ahead_recorded;        // records past the stop sign journaled ahead of its commit
    };
    const Case cases[] = {
        {"after the stop sign was decided", {1, 2, 3, 4, 5, 6, 7}, 0},
        {"after it was decided ahead of a gap", {3, 4, 5, 1, 2, 6}, 0},
        {"before the stop sign", {4, 1, 2, 3, 5}, 1},
        {"a later stop sign first", {6, 1, 2, 4, 3, 5}, 2},
    };
    StopSign first;
    first.next_configuration_id = 2;
    first.voter_ids[first.member_count++] = 1;
    StopSign later = first;
    later.next_configuration_id = 3;
    auto value_of = [&](uint64_t slot) {
        return slot == 3 ? make_stop_value(first) : slot == 6 ? make_stop_value(later) : pair_value(slot);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        std::vector<uint64_t> decided;
        size_t ahead = 0, after = 0;
        bool stop_recorded = false;
        auto count = [&] {
            for (const PersistRecord& r : out.records()) {
                if (r.slot == 3) stop_recorded = true;
                if (r.slot > 3) (stop_recorded ? after : ahead)++;
            }
        };
        for (uint64_t slot : c.order) {
            ASSERT_TRUE(dispatch(commit(2, 1, slot, value_of(slot))));
            for (uint64_t d : decided_slots()) decided.push_back(d);
            count();
        }
        ASSERT_TRUE(dispatch(accept(2, 1, Ballot{1, 0, 2}, 8, pair_value(8))));
        count();
        EXPECT_TRUE(sent(MessageKind::accepted).empty());
        // A candidate of this configuration is told nothing past it either.
        PaxosMessage prepare = msg(MessageKind::prepare, 2, 1);
        prepare.ballot = Ballot{2, 0, 2};
        prepare.from_slot = 1;
        ASSERT_TRUE(dispatch(prepare));
        for (const PaxosMessage& m : sent(MessageKind::promise)) EXPECT_LE(m.slot, 3u);
        EXPECT_EQ(decided, (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(core->decided_slot, 3u);
        ASSERT_TRUE(core->decided_stop_present);
        EXPECT_EQ(core->decided_stop_slot, 3u);
        EXPECT_EQ(core->decided_stop.next_configuration_id, 2u);
        EXPECT_EQ(ahead, c.ahead_recorded);
        EXPECT_EQ(after, 0u);
    }
}

// A core opened as a real open leaves it: the journal's replay keeps nothing
// of its configuration past its stop sign, and the rebuild applies every
// slot up to it. After an earlier change the window also holds the stop sign
// that ended the configuration before; the one that counts is the one whose
// next configuration follows the core's own. Configuration 2 began after
// slot 1 and ends at slot 4.
TEST_F(CoreFixture, AnOpenedCoreEndsAtTheLowestStopSign) {
    StopSign ended_before;
    ended_before.next_configuration_id = 2;
    ended_before.voter_ids[ended_before.member_count++] = 1;
    StopSign own_end = ended_before;
    own_end.next_configuration_id = 3;
    for (uint64_t slot = 1; slot <= 4; slot++) {
        WindowSlot& w = state->window[slot];
        w.slot = slot;
        w.decided = true;
        w.decided_value = slot == 1   ? make_stop_value(ended_before)
                          : slot == 4 ? make_stop_value(own_end)
                                      : pair_value(slot);
    }
    ASSERT_TRUE(paxos_init_voter(*core, 1, 2, test::voter_set({1, 2, 3}), *state, 4, 1));
    ASSERT_TRUE(core->decided_stop_present);
    EXPECT_EQ(core->decided_stop_slot, 4u);
    EXPECT_EQ(core->decided_stop.next_configuration_id, 3u);
    EXPECT_TRUE(core->sealed);
    // A learn's answer brings the stop sign again, and a peer's slots past
    // it: nothing is emitted, journaled or accepted.
    ASSERT_TRUE(dispatch(commit(2, 1, 4, make_stop_value(own_end))));
    ASSERT_TRUE(dispatch(commit(2, 1, 5, pair_value(5))));
    EXPECT_EQ(decided_slots(), (std::vector<uint64_t>{}));
    EXPECT_TRUE(out.records().empty());
    ASSERT_TRUE(dispatch(accept(2, 1, Ballot{1, 0, 2}, 5, pair_value(5))));
    EXPECT_TRUE(out.records().empty());
    EXPECT_EQ(core->decided_slot, 4u);
}

TEST_F(CoreFixture, ProposedStopSignSealsTheLeaderAtOnce) {
    init_voter(1, {1, 2, 3});
    become_leader({2});
    StopSign stop;
    stop.next_configuration_id = 2;
    stop.member_count = 1;
    stop.voter_ids[0] = 4;
    auto slot = paxos_propose(*core, make_stop_value(stop), out);
    ASSERT_TRUE(slot.has_value());
    out.confirmWritesDurable();
    EXPECT_TRUE(core->sealed);  // no write may slip in behind it
    EXPECT_FALSE(core->decided_stop_present);
    PaxosMessage acc = msg(MessageKind::accepted, 3, 1);
    acc.ballot = core->ballot;
    acc.slot = *slot;
    ASSERT_TRUE(dispatch(acc));
    EXPECT_TRUE(core->sealed);
    EXPECT_TRUE(core->decided_stop_present);
    EXPECT_EQ(core->decided_stop_slot, *slot);
}

// A stop sign whose next voters leave this member out retires it: once
// decided, no election, heartbeat or retransmission of its own, however
// long it hears nothing, while a stop sign that keeps it changes nothing
// until the node moves the core on. A retired member still answers a
// prepare, so a member that missed the stop sign can win an election with
// its vote and learn it.
TEST_F(CoreFixture, StopSignLeavingThisMemberOutEndsItsTimers) {
    struct Case {
        const char* what;
        bool leads;
        std::vector<uint32_t> next_voters;
        bool retired;
    };
    const Case cases[] = {
        {"follower left out", false, {2, 3, 4}, true},
        {"follower kept", false, {1, 2, 4}, false},
        {"leader left out", true, {2, 3, 4}, true},
        {"leader kept", true, {1, 3, 4}, false},
        {"empty voter list", false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        core = test::whole_walking_core();
        out.reset();
        init_voter(1, {1, 2, 3});
        StopSign stop;
        stop.next_configuration_id = 2;
        for (uint32_t v : c.next_voters) stop.voter_ids[stop.member_count++] = v;
        if (c.leads) {
            become_leader({2});
            auto slot = paxos_propose(*core, make_stop_value(stop), out);
            ASSERT_TRUE(slot.has_value());
            out.confirmWritesDurable();
            PaxosMessage acc = msg(MessageKind::accepted, 3, 1);
            acc.ballot = core->ballot;
            acc.slot = *slot;
            ASSERT_TRUE(dispatch(acc));
            // Stepped down in the very step that decided it: nothing more
            // is proposed in the old configuration.
            EXPECT_EQ(paxos_is_leader(*core), !c.retired);
        } else {
            ASSERT_TRUE(dispatch(commit(2, 1, 1, make_stop_value(stop))));
        }
        ASSERT_TRUE(core->decided_stop_present);
        EXPECT_EQ(paxos_retired_by_stop_sign(*core), c.retired);

        size_t prepares = 0, heartbeats = 0;
        for (int t = 0; t < 100; t++) {
            ASSERT_TRUE(step(paxos_tick(*core, out)));
            prepares += sent(MessageKind::prepare).size();
            heartbeats += sent(MessageKind::heartbeat).size();
        }
        if (c.retired) {
            EXPECT_EQ(prepares, 0u);
            EXPECT_EQ(heartbeats, 0u);
            EXPECT_EQ(core->role, PaxosRole::follower);
            EXPECT_FALSE(core->leader_known && core->leader == 1);
            PaxosMessage prepare = msg(MessageKind::prepare, 3, 1);
            prepare.ballot = Ballot{core->highest_round_seen + 5, 3, 3};
            prepare.from_slot = 1;
            ASSERT_TRUE(dispatch(prepare));
            EXPECT_FALSE(sent(MessageKind::promise_range).empty());
        } else {
            EXPECT_GT(prepares + heartbeats, 0u);
        }
    }
}

TEST_F(CoreFixture, TrimMarkerOnlyMovesForward) {
    init_voter(1, {1, 2, 3});
    out.reset();
    ASSERT_TRUE(paxos_adopt_trim_marker(*core, {10, 5, {}}, out));
    ASSERT_EQ(out.records().size(), 1u);
    EXPECT_EQ(out.records()[0].kind, JournalRecordKind::trim_marker);
    out.confirmWritesDurable();
    out.reset();
    ASSERT_TRUE(paxos_adopt_trim_marker(*core, {9, 7, {}}, out));  // older decision
    EXPECT_TRUE(out.records().empty());
    EXPECT_EQ(paxos_adopt_trim_marker(*core, {11, 4, {}}, out).error(), Error::TrimRegression);
    EXPECT_EQ(core->trim_marker.trim_slot, 5u);
}

// --- Output misuse ends the process ----------------------------------------

using CoreInvariantDeathTest = CoreFixture;

TEST_F(CoreInvariantDeathTest, EachBrokenInvariantEndsTheProcess) {
    struct Case {
        const char* name;
        void (*corrupt)(PaxosCore&);
    };
    const Case cases[] = {
        {"node id 0", [](PaxosCore& c) { c.node_id = 0; }},
        {"voter not among its voters", [](PaxosCore& c) { c.voters.ids[0] = 7; }},
        {"learner among the voters", [](PaxosCore& c) { c.voter = false; }},
        {"learner that campaigns",
         [](PaxosCore& c) {
             c.voters.ids[0] = 7;
             c.voter = false;
             c.campaign_enabled = true;
         }},
        {"no voters", [](PaxosCore& c) { c.voters.count = 0; }},
        {"ten voters", [](PaxosCore& c) { c.voters.count = 10; }},
        {"next slot 0", [](PaxosCore& c) { c.next_slot = 0; }},
        {"slot at another position", [](PaxosCore& c) { c.window[5].slot = 6; }},
        {"accepted above promised",
         [](PaxosCore& c) {
             c.window[5].slot = 5;
             c.window[5].accepted = true;
             c.window[5].accepted_ballot = {c.promised.round + 1, 0, 2};
         }},
    };
    init_voter(1, {1, 2, 3});
    paxos_check_invariants(*core);  // a fresh core is sound
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = make_paxos_core();
        *k = *core;
        c.corrupt(*k);
        EXPECT_EXIT(paxos_check_invariants(*k), ::testing::ExitedWithCode(3),
                    "^paxos: broken invariant: ");
        // Every step checks them before it touches anything.
        EXPECT_EXIT((void)paxos_tick(*k, out), ::testing::ExitedWithCode(3), "broken invariant");
    }
}

TEST(PaxosOutputDeath, ResetOverUnconfirmedRecords) {
    PaxosOutput out;
    PersistRecord r;
    out.append_record(r);
    EXPECT_EXIT(out.reset(), ::testing::ExitedWithCode(3),
                "^paxos: reset discarded unconfirmed writes\n$");
}

TEST(PaxosOutputDeath, MessagesBeforeConfirm) {
    PaxosOutput out;
    PersistRecord r;
    out.append_record(r);
    EXPECT_EXIT((void)out.messagesSlice(), ::testing::ExitedWithCode(3),
                "^paxos: messagesSlice before confirmWritesDurable\n$");
}

TEST(PaxosOutput, ConfirmedOutputsReadAndReset) {
    PaxosOutput out;
    EXPECT_TRUE(out.confirmed());
    out.append_record(PersistRecord{});
    EXPECT_FALSE(out.confirmed());
    out.confirmWritesDurable();
    EXPECT_TRUE(out.messagesSlice().empty());
    out.reset();
    EXPECT_TRUE(out.records().empty());
}

// What a leader knows a voter to have decided, for a change of configuration:
// a member far behind asks for whole windows at once, and only the first
// learn of such a run starts at a slot it lacks. Lost, repeated or overtaken,
// a later learn of the run says nothing more than the first. A voter's last
// word counts: back from a restart it may have lost commits it had not synced.
TEST_F(CoreFixture, AVoterPaceComesFromWhatItIsKnownToHaveDecided) {
    struct Learn {
        uint64_t from;
        uint32_t count;
    };
    struct Case {
        const char* name;
        std::vector<Learn> learns;  // from voter 2, after nothing else
        uint64_t accepted_decided;  // an accepted from voter 2 after them, 0: none
        VoterPace expected;
    };
    auto run_from = [](uint64_t from, uint64_t through, std::vector<Learn> then = {}) {
        std::vector<Learn> run;
        for (; from <= through; from += kSlotsPerRange) run.push_back({from, uint32_t(kSlotsPerRange)});
        run.insert(run.end(), then.begin(), then.end());
        return run;
    };
    const Case cases[] = {
        {"a run of learns from far behind", run_from(101, 2'000), 0, VoterPace::behind},
        {"a heartbeat answered from far behind", {{1'001, 64}}, 0, VoterPace::behind},
        {"a heartbeat answered caught up", {{2'001, 1}}, 0, VoterPace::ready},
        {"within one range", {{1'940, 1}}, 0, VoterPace::ready},
        {"a run of which only the last learn came", {{1'957, 64}}, 0, VoterPace::behind},
        {"a run whose last learn came twice", run_from(101, 2'000, {{1'957, 64}}), 0, VoterPace::behind},
        {"a run whose last learn overtook the one before",
         run_from(101, 1'829, {{1'957, 64}, {1'893, 64}}), 0, VoterPace::behind},
        {"a run, then a heartbeat answered caught up", run_from(101, 2'000, {{2'001, 1}}), 0, VoterPace::ready},
        {"a run, then an accept answered caught up", run_from(101, 2'000), 1'990, VoterPace::ready},
        {"caught up, then back from a restart that lost slots it had decided", {{2'001, 1}}, 100,
         VoterPace::behind},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core = test::whole_walking_core();
        state = make_acceptor_state();
        out.reset();
        init_voter(1, {1, 2, 3}, 2'000);
        become_leader({2, 3});
        ASSERT_EQ(core->decided_slot, 2'000u);
        for (const Learn& l : c.learns) {
            PaxosMessage m = msg(MessageKind::learn, 2, 1);
            m.from_slot = l.from;
            m.count = l.count;
            ASSERT_TRUE(dispatch(m));
        }
        if (c.accepted_decided != 0) {
            PaxosMessage m = msg(MessageKind::accepted, 2, 1);
            m.ballot = core->ballot;
            m.slot = core->next_slot;
            m.decided_slot = c.accepted_decided;
            ASSERT_TRUE(dispatch(m));
        }
        EXPECT_EQ(paxos_voter_pace(*core, 2), c.expected);
    }
    // The leader itself is ready; a member that is no voter of its core is
    // not heard from.
    EXPECT_EQ(paxos_voter_pace(*core, 1), VoterPace::ready);
    EXPECT_EQ(paxos_voter_pace(*core, 4), VoterPace::unheard);
}

}  // namespace
}  // namespace qv
