// Consensus frames and the learner stream on a peer session: who may speak,
// which configuration counts, what a refusal of the core costs (the
// session, never the node), and a non-voter's learn served by the leader.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "engine/consensus/message_format.h"
#include "node/replication/peer_session_consensus.h"
#include "node/replication/peer_session_format.h"
#include "tests/node/support/session_test_support.h"
#include "util/le.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

// The ballot node 2 leads with in these tests; the heartbeat test treats it as below the {5, 3, 3}
// promise made there.
constexpr Ballot kBallot2{1, 2, 2};

// Node 1 as a data voter among voters 1, 2 and 3, with node 9 a standby that may send but never
// vote.
class VoterSession : public SessionFixture {
protected:
    void SetUp() override {
        open(1, NodeRole::DataVoter,
             {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}, {9, NodeRole::Standby}});
    }
    // Frames the message in this node's own configuration unless another is given, and hands it in
    // as if read from `sender`'s session.
    FrameOutcome feed(uint32_t sender, const PaxosMessage& m, std::optional<uint64_t> configuration = {}) {
        return handle_consensus_frame(*node, sender, consensus_payload(configuration.value_or(configuration_id()), m));
    }
    PaxosMessage accept(uint64_t slot, const PaxosValue& value) {
        // An accept from node 2 to node 1 under kBallot2, so it is taken only while no higher
        // ballot is promised.
        PaxosMessage m = message(MessageKind::accept, 2, 1);
        m.ballot = kBallot2;
        m.slot = slot;
        m.value = value;
        return m;
    }
    // The window is a ring indexed by slot modulo kWindowSlots, so a slot kWindowSlots higher
    // shares the entry; checking w.slot keeps that other slot from counting as this one.
    bool accepted(uint64_t slot) {
        std::lock_guard lock(node->mutex);
        const WindowSlot& w = node->engine->core->window[slot % kWindowSlots];
        return w.slot == slot && w.accepted;
    }
};

// A heartbeat claiming sender 3 on node 2's session, one addressed to node 5, a three-byte payload
// and a well-formed payload with one extra byte each end the session, while failed() stays false,
// so the node itself carries on.
TEST_F(VoterSession, SenderAndRecipientMustBeTheSessionsAndThisNode) {
    EXPECT_EQ(feed(2, message(MessageKind::heartbeat, 3, 1)), end);
    EXPECT_EQ(feed(2, message(MessageKind::heartbeat, 2, 5)), end);
    const uint8_t short_payload[3] = {};
    EXPECT_EQ(handle_consensus_frame(*node, 2, short_payload), end);
    std::vector<uint8_t> trailing = consensus_payload(configuration_id(), message(MessageKind::heartbeat, 2, 1));
    trailing.push_back(0);
    EXPECT_EQ(handle_consensus_frame(*node, 2, trailing), end);
    EXPECT_FALSE(failed());
}

// Neither configuration ends the session: an older one is dropped with no reply, while a newer one
// leaves the accept untaken and sends the peer a request for the state.
TEST_F(VoterSession, OlderConfigurationIsDroppedANewerOneAsksForTheState) {
    const uint64_t own = configuration_id();
    ASSERT_GE(own, 1u);
    EXPECT_EQ(feed(2, accept(1, make_noop_value()), own - 1), ignored);
    EXPECT_FALSE(accepted(1));
    EXPECT_TRUE(take_frames(2).empty());

    EXPECT_EQ(feed(2, accept(1, make_noop_value()), own + 1), ignored);
    EXPECT_FALSE(accepted(1));
    // One transfer request (a learn of the slots this node lacks may go too).
    auto frames = take_frames(2);
    auto request = std::find_if(frames.begin(), frames.end(),
                                [](const ReceivedFrame& f) { return f.kind == FrameKind::transfer_request; });
    ASSERT_NE(request, frames.end());
    // The request opens with the slot this node has applied through, so the peer can send what
    // lies past it.
    EXPECT_EQ(get_u64(request->payload.data()), node->engine->applied.applied_slot);
    EXPECT_EQ(std::count_if(frames.begin(), frames.end(),
                            [](const ReceivedFrame& f) { return f.kind == FrameKind::transfer_request; }),
              1);

    // The same configuration is taken.
    EXPECT_EQ(feed(2, accept(1, make_noop_value())), handled);
    EXPECT_TRUE(accepted(1));
}

// The engine's configuration is current, but the links still serve the one before it, so a frame
// in the engine's configuration is not taken yet.
TEST_F(VoterSession, NothingIsTakenBeforeTheLinksServeTheConfiguration) {
    const uint64_t older = configuration_id() - 1;
    {
        std::lock_guard lock(node->mutex);
        node->transport_config_id = older;
    }
    EXPECT_EQ(feed(2, accept(1, make_noop_value())), ignored);
    EXPECT_FALSE(accepted(1));
}

// Decided slots 7 and then 5 leave leader_commit at 7: a lower report never lowers it.
TEST_F(VoterSession, HeartbeatRaisesTheLeadersCommit) {
    PaxosMessage hb = message(MessageKind::heartbeat, 2, 1);
    hb.ballot = kBallot2;
    hb.decided_slot = 7;
    EXPECT_EQ(feed(2, hb), handled);
    hb.decided_slot = 5;
    EXPECT_EQ(feed(2, hb), handled);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->leader_commit, 7u);
}

// A voter that promised a candidacy nobody followed takes a heartbeat below
// that promise as its leader's contact, so it stops campaigning; but it
// refuses that leader's accepts, so the heartbeat is no contact for the
// freshness of reads. One at or above the promise is.
TEST_F(VoterSession, OnlyAHeartbeatAtOrAboveThePromiseRefreshesLeaderContact) {
    // Node 3's prepare makes node 1 promise {5, 3, 3}; each case below checks that promise still
    // stands before its heartbeat.
    PaxosMessage prepare = message(MessageKind::prepare, 3, 1);
    prepare.ballot = {5, 3, 3};
    prepare.from_slot = 1;
    ASSERT_EQ(feed(3, prepare), handled);
    struct Case {
        const char* what;
        uint32_t sender;
        Ballot ballot;
        bool contact;
    };
    const Case cases[] = {
        {"below the promise", 2, kBallot2, false},
        {"at the promise", 3, {5, 3, 3}, true},
        {"above the promise", 2, {6, 2, 2}, true},
    };
    // Each case moves the tick on by ten, so a refreshed contact names its own case's tick and not
    // a stale one.
    uint64_t tick = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(node->mutex);
            ASSERT_EQ(node->engine->core->promised, prepare.ballot);
            // Cleared first, so nullopt afterwards means this heartbeat did not refresh contact.
            node->leader_contact_tick.reset();
            node->tick = tick += 10;
        }
        PaxosMessage hb = message(MessageKind::heartbeat, c.sender, 1);
        hb.ballot = c.ballot;
        EXPECT_EQ(feed(c.sender, hb), handled);
        EXPECT_FALSE(failed());
        std::lock_guard lock(node->mutex);
        const PaxosCore& core = *node->engine->core;
        EXPECT_TRUE(core.leader_known);
        EXPECT_EQ(core.leader, c.sender);
        // Every case, even the heartbeat below the promise, names the sender as leader and zeroes
        // the election count.
        EXPECT_EQ(core.election_ticks, 0u);
        EXPECT_EQ(node->leader_contact_tick, c.contact ? std::optional<uint64_t>(tick) : std::nullopt);
    }
}

// What the core refuses for what a message says ends that peer's session;
// the node goes on.
TEST_F(VoterSession, RefusalOfTheCoreEndsTheSessionOnly) {
    // Node 9 is a standby, so the core refuses its heartbeat as NotMember.
    PaxosMessage from_standby = message(MessageKind::heartbeat, 9, 1);
    from_standby.ballot = kBallot2;
    PaxosMessage prepare_at_0 = message(MessageKind::prepare, 2, 1);
    prepare_at_0.ballot = kBallot2;
    struct Case {
        const char* name;
        uint32_t sender;
        PaxosMessage m;
    };
    const Case cases[] = {
        {"heartbeat of a non-voter (NotMember)", 9, from_standby},
        {"accept of slot 0 (InvalidSlot)", 2, accept(0, make_noop_value())},
        {"prepare from slot 0 (InvalidSlot)", 2, prepare_at_0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session ends, yet failed() stays false: the refusal costs only this peer.
        EXPECT_EQ(feed(c.sender, c.m), end);
        EXPECT_FALSE(failed());
    }
    // After the three refusals the core still takes a valid accept at slot 1.
    EXPECT_EQ(feed(2, accept(1, make_noop_value())), handled);
    EXPECT_TRUE(accepted(1));
}

TEST_F(VoterSession, StreamToAVoterEndsTheSession) {
    auto stream = *slot_stream_frame(configuration_id(), 1, make_noop_value());
    // The stream handlers take the payload without the frame header, hence the subspan; a voter
    // refuses both the stream and the commit notice.
    EXPECT_EQ(handle_slot_stream(*node, 2, FrameKind::slot_stream, std::span(stream).subspan(kFrameHeaderBytes)), end);
    auto notice = *commit_notice_frame(configuration_id(), 1);
    EXPECT_EQ(handle_slot_stream(*node, 2, FrameKind::commit_notice, std::span(notice).subspan(kFrameHeaderBytes)),
              end);
    EXPECT_FALSE(failed());
}

// A standby asks the leader for decided slots as a voter would: it is
// answered, and the leader goes on leading.
class LeaderSession : public SessionFixture {
protected:
    // Node 1 is the only voter, with node 9 a standby; the test checks that it leads and has
    // decided at least one slot.
    void SetUp() override { open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {9, NodeRole::Standby}}); }
};

TEST_F(LeaderSession, LearnOfAStandbyIsServedAndNeverStopsTheLeader) {
    {
        std::lock_guard lock(node->mutex);
        ASSERT_TRUE(paxos_is_leader(*node->engine->core));
        ASSERT_GE(node->engine->core->decided_slot, 1u);
    }
    // The standby asks for up to 64 slots from slot 1, as a voter's learn would.
    PaxosMessage learn = message(MessageKind::learn, 9, 1);
    learn.from_slot = 1;
    learn.count = 64;
    EXPECT_EQ(handle_consensus_frame(*node, 9, consensus_payload(configuration_id(), learn)), handled);
    EXPECT_FALSE(failed());
    std::vector<uint64_t> commits;
    for (const ReceivedFrame& f : take_frames(9)) {
        // Only consensus frames carrying commits count as the answer; other kinds are skipped.
        if (f.kind != FrameKind::consensus_message) continue;
        auto decoded = decode_consensus_frame(f.payload);
        ASSERT_TRUE(decoded.has_value());
        if (decoded->message.kind == MessageKind::commit) commits.push_back(decoded->message.slot);
    }
    EXPECT_FALSE(commits.empty());
    EXPECT_EQ(commits.front(), 1u);
    std::lock_guard lock(node->mutex);
    EXPECT_TRUE(paxos_is_leader(*node->engine->core));
}

// Node 9 is a standby among voters 1, 2 and 3 and a second standby, node 8; it learns only from
// the stream and commit notices.
class LearnerSession : public SessionFixture {
protected:
    void SetUp() override {
        open(9, NodeRole::Standby,
             {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}, {8, NodeRole::Standby},
              {9, NodeRole::Standby}});
    }
    FrameOutcome stream(uint32_t sender, uint64_t slot, const PaxosValue& value,
                        std::optional<uint64_t> configuration = {}) {
        // The builder's result is dereferenced and its header stripped before the handler sees it.
        auto frame = *slot_stream_frame(configuration.value_or(configuration_id()), slot, value);
        return handle_slot_stream(*node, sender, FrameKind::slot_stream,
                                  std::span<const uint8_t>(frame).subspan(kFrameHeaderBytes));
    }
    FrameOutcome notice(uint32_t sender, uint64_t commit, uint64_t configuration) {
        auto frame = *commit_notice_frame(configuration, commit);
        return handle_slot_stream(*node, sender, FrameKind::commit_notice,
                                  std::span<const uint8_t>(frame).subspan(kFrameHeaderBytes));
    }
    uint64_t applied() {
        std::lock_guard lock(node->mutex);
        return node->engine->applied.applied_slot;
    }
};

TEST_F(LearnerSession, CommitNoticeOfAVoterNamesTheLeader) {
    // Commit 12 and then 10: leader_commit keeps 12, node 2 becomes the frame leader, and contact
    // is stamped at the current tick.
    EXPECT_EQ(notice(2, 12, configuration_id()), handled);
    EXPECT_EQ(notice(2, 10, configuration_id()), handled);
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(node->leader_commit, 12u);
        EXPECT_EQ(node->frame_leader, 2u);
        EXPECT_EQ(node->leader_contact_tick, node->tick);
    }
    // A member that does not vote, or one outside the transport, is no leader.
    EXPECT_EQ(notice(8, 20, configuration_id()), end);
    EXPECT_EQ(notice(7, 20, configuration_id()), end);
    EXPECT_EQ(notice(2, 20, 0), end);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->leader_commit, 12u);
}

TEST_F(LearnerSession, StreamedSlotsAreAppliedInOrder) {
    // Slots 1 and 2 from a voter are applied at once, bringing applied to 2.
    EXPECT_EQ(stream(2, 1, make_noop_value()), handled);
    EXPECT_EQ(stream(2, 2, make_noop_value()), handled);
    EXPECT_EQ(applied(), 2u);
    // A stream from standby 8 ends the session, and slot 3 stays unapplied.
    EXPECT_EQ(stream(8, 3, make_noop_value()), end);
    EXPECT_EQ(applied(), 2u);
    // A newer configuration asks the sender for the state and is not taken.
    EXPECT_EQ(stream(2, 3, make_noop_value(), configuration_id() + 1), ignored);
    EXPECT_EQ(applied(), 2u);
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::transfer_request});
    EXPECT_FALSE(failed());
}

TEST_F(LearnerSession, WriteWithoutItsPayloadEndsTheSession) {
    // A digest that nothing was stored under: the write names a payload the learner lacks, so the
    // session ends, nothing is applied and the node goes on.
    Digest missing{};
    missing[0] = 1;
    EXPECT_EQ(stream(2, 1, write_value(missing)), end);
    EXPECT_EQ(applied(), 0u);
    EXPECT_FALSE(failed());
}

// A slot the learner cannot apply is its own failure: the node stops, and
// the session ends with it.
TEST_F(LearnerSession, FailureToApplyAStreamedSlotFailsTheNode) {
    // Here the payload is stored under its own digest, so the session does not end for a missing
    // payload; the apply itself fails, and that fails the node as well.
    const std::vector<uint8_t> bytes(64, 0x5a);
    Digest hash;
    {
        std::lock_guard lock(node->mutex);
        hash = *node->engine->payloads.store(bytes);
    }
    EXPECT_EQ(stream(2, 1, write_value(hash)), end);
    EXPECT_TRUE(failed());
}

}  // namespace
}  // namespace qv::test
