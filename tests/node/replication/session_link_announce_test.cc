// What a link does at every connect, with no ticker running: a voter brings
// a voting peer up to date at once (a follower asks its leader for what it
// missed, a leader retransmits what the peer has not acknowledged), and the
// registry digest is announced again, since the configuration a link last
// announced is forgotten.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/engine_pump.h"
#include "node/pump/node_pump.h"
#include "node/replication/peer_session_format.h"
#include "node/replication/peer_session_steps.h"
#include "platform/clock.h"
#include "tests/node/support/link_test_support.h"
#include "transport/connect_watchdog.h"

namespace qv::test {
namespace {

TEST(LinkAnnounce, ForgottenAtEveryConnect) {
    LinkHarness h;
    h.open();
    h.start_link();
    auto first = h.accept_link();
    ASSERT_TRUE(first);
    ASSERT_TRUE(h.wait_connected());
    {
        std::lock_guard lock(h.link->mutex);
        h.link->announced_configuration = 7;
    }
    first.reset();  // the peer hangs up; the link dials again
    auto second = h.accept_link();
    ASSERT_TRUE(second);
    ASSERT_TRUE(h.wait_connected());
    std::lock_guard lock(h.link->mutex);
    EXPECT_EQ(h.link->announced_configuration, 0u);
}

// The first consensus message the peer reads on the link within 5 s,
// skipping other kinds of frame.
std::optional<PaxosMessage> next_message(Connection& peer) {
    ConnectWatchdog watchdog;
    if (!watchdog.start(peer.socket(), platform::monotonic_ns() + 5'000'000'000)) return std::nullopt;
    for (;;) {
        auto frame = read_connection_frame(peer);
        if (!frame) return std::nullopt;
        if (frame->kind != FrameKind::consensus_message) continue;
        auto decoded = decode_consensus_frame(frame->payload);
        if (!decoded) return std::nullopt;
        return decoded->message;
    }
}

PaxosMessage from_peer(MessageKind kind, uint32_t from) {
    PaxosMessage m;
    m.kind = kind;
    m.from = from;
    m.to = 1;
    return m;
}

// Node 1 of the group {1, 2, 3}; its link to node 2 is started by the test.
class LinkConnectSync : public ::testing::Test {
protected:
    void SetUp() override { h.open(0, {1, 2, 3}); }
    void feed(const PaxosMessage& m) {
        std::lock_guard lock(h.node->mutex);
        auto step = apply_and_persist_message(*h.node->engine, m);
        ASSERT_TRUE(step.has_value()) << error_name(step.error());
        ASSERT_EQ(step->outcome, MessageOutcome::applied);
        node_pump(*h.node);
    }
    PaxosCore& core() { return *h.node->engine->core; }
    LinkHarness h;
};

TEST_F(LinkConnectSync, FollowerAsksItsLeaderForTheSlotsItMissed) {
    PaxosMessage commit = from_peer(MessageKind::commit, 2);
    commit.slot = 1;
    commit.value = make_noop_value();
    feed(commit);  // node 2 is now the leader node 1 knows
    h.start_link(2);
    auto peer = h.accept_link();
    ASSERT_TRUE(peer);
    std::optional<PaxosMessage> learn = next_message(*peer);
    ASSERT_TRUE(learn.has_value());
    EXPECT_EQ(learn->kind, MessageKind::learn);
    EXPECT_EQ(learn->to, 2u);
    EXPECT_EQ(learn->from_slot, 2u);
}

TEST_F(LinkConnectSync, LeaderRetransmitsWhatThePeerHasNotAcknowledged) {
    uint64_t slot = 0;
    {
        std::lock_guard lock(h.node->mutex);
        Engine& engine = *h.node->engine;
        ASSERT_TRUE(paxos_campaign(core(), *engine.output));
        ASSERT_TRUE(engine_pump(engine));
        node_pump(*h.node);
    }
    PaxosMessage range = from_peer(MessageKind::promise_range, 3);
    {
        std::lock_guard lock(h.node->mutex);
        range.ballot = core().ballot;
        range.from_slot = core().prepare_from;
        range.to_slot = core().prepare_from + 63;
    }
    feed(range);
    {
        // Proposed while the link was down: the accept to node 2 was lost.
        std::lock_guard lock(h.node->mutex);
        Engine& engine = *h.node->engine;
        ASSERT_TRUE(paxos_is_leader(core()));
        auto proposed = paxos_propose(core(), make_noop_value(), *engine.output);
        ASSERT_TRUE(proposed.has_value());
        slot = *proposed;
        ASSERT_TRUE(engine_pump(engine));
        node_pump(*h.node);
        ASSERT_TRUE(engine.outbox.empty());
    }
    h.start_link(2);
    auto peer = h.accept_link();
    ASSERT_TRUE(peer);
    std::optional<PaxosMessage> accept = next_message(*peer);
    ASSERT_TRUE(accept.has_value());
    EXPECT_EQ(accept->kind, MessageKind::accept);
    EXPECT_EQ(accept->slot, slot);
}

}  // namespace
}  // namespace qv::test
