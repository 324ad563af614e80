// The outbox: each consensus message goes to its recipient's link, after the
// write payload it names unless the peer holds it; the delay knob holds
// accepted messages back; nothing leaves for a configuration the links were
// not built for.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/consensus/message_format.h"
#include "node/links/outbox.h"
#include "tests/node/support/link_test_support.h"
#include "transport/frame_format.h"

namespace qv::test {
namespace {

class LinkOutbox : public ::testing::Test {
protected:
    void open() {
        config.settings.tick_ms = 25;
        node = make_test_runtime(config);
        link = std::make_shared<PeerLink>(*node, "127.0.0.1", 2, 1, NodeRole::DataVoter, LinkKnobs{});
        std::lock_guard lock(link->mutex);
        link->connected = true;
        node->links.push_back(link);
    }
    void TearDown() override { release_test_runtime(std::move(node)); }

    PaxosMessage message(MessageKind kind, uint32_t to, const Digest* payload = nullptr) {
        PaxosMessage m;
        m.kind = kind;
        m.from = 1;
        m.to = to;
        m.slot = 5;
        if (payload != nullptr) {
            m.value.tag = ValueTag::command;
            m.value.command.kind = CommandKind::write;
            m.value.command.write.payload_digest = *payload;
        }
        return m;
    }
    // The kinds of the frames queued on the link, oldest first.
    std::vector<FrameKind> queued_kinds() {
        std::lock_guard lock(link->mutex);
        std::vector<FrameKind> kinds;
        for (const LinkFrame& f : link->queue) kinds.push_back(view_whole_frame(f)->kind);
        return kinds;
    }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    std::shared_ptr<PeerLink> link;
};

TEST_F(LinkOutbox, PayloadGoesAheadUnlessThePeerHoldsIt) {
    open();
    const std::vector<uint8_t> payload_bytes(100, 0x42);
    Digest missing{};
    missing[0] = 9;
    Digest held{};
    held[0] = 8;
    link_payload_acknowledged(*link, held);
    auto stored = node->engine->payloads.store(payload_bytes);
    ASSERT_TRUE(stored.has_value());
    std::lock_guard lock(node->mutex);
    node->engine->outbox = {message(MessageKind::heartbeat, 2), message(MessageKind::accept, 2, &held),
                            message(MessageKind::accept, 2, &missing), message(MessageKind::prepare, 1),
                            message(MessageKind::prepare, 9), message(MessageKind::commit, 2, &*stored)};
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    EXPECT_TRUE(node->engine->outbox.empty());
    // The heartbeat, the accept of a held payload, then the commit after its
    // payload; the accept whose payload cannot be read is skipped.
    EXPECT_EQ(queued_kinds(), (std::vector<FrameKind>{FrameKind::consensus_message, FrameKind::consensus_message,
                                                      FrameKind::payload_data, FrameKind::consensus_message}));
    // A consensus frame: the engine's configuration id, then the message.
    std::lock_guard link_lock(link->mutex);
    auto view = *view_whole_frame(link->queue[1]);
    EXPECT_EQ(get_u64(view.payload.data()), node->engine->configuration_id);
    auto decoded = decode_paxos_message(view.payload.subspan(8));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, MessageKind::accept);
    // The payload frame: its hash, then its bytes.
    auto payload = *view_whole_frame(link->queue[2]);
    ASSERT_EQ(payload.payload.size(), 32 + payload_bytes.size());
    EXPECT_TRUE(std::equal(stored->begin(), stored->end(), payload.payload.begin()));
}

TEST_F(LinkOutbox, WaitsForTheLinksOfTheEnginesConfiguration) {
    open();
    std::lock_guard lock(node->mutex);
    node->engine->outbox = {message(MessageKind::heartbeat, 2)};
    node->transport_config_id = node->engine->configuration_id + 1;
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    EXPECT_EQ(node->engine->outbox.size(), 1u);
    EXPECT_TRUE(queued_kinds().empty());
    // The id that counts is the one the transport serves, which a registry
    // install advances without rebuilding the member list.
    node->transport_config_id = node->engine->configuration_id;
    node->transport.configuration_id = node->engine->configuration_id - 1;
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    EXPECT_EQ(queued_kinds(), std::vector<FrameKind>{FrameKind::consensus_message});
}

class LinkOutboxDelay : public LinkOutbox, public ::testing::WithParamInterface<uint64_t> {};

// With a 25 ms tick: 100 ms is 4 ticks after the dispatch, 10 ms none.
TEST_P(LinkOutboxDelay, HoldsAcceptedMessagesByWholeTicks) {
    const uint64_t delay_ms = GetParam();
    config.settings.accepted_delay_ms = delay_ms;
    open();
    std::lock_guard lock(node->mutex);
    node->tick = 7;
    node->engine->outbox = {message(MessageKind::accepted, 2), message(MessageKind::heartbeat, 2)};
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    ASSERT_EQ(node->delayed_messages.size(), 1u);
    EXPECT_EQ(node->delayed_messages[0].release_tick, 7 + delay_ms / 25);
    EXPECT_EQ(queued_kinds(), std::vector<FrameKind>{FrameKind::consensus_message});
    // Released by the ticker, it is not held a second time.
    node->releasing_delayed = true;
    node->engine->outbox = {node->delayed_messages[0].message};
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    EXPECT_EQ(queued_kinds().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Delays, LinkOutboxDelay, ::testing::Values(100u, 10u));

}  // namespace
}  // namespace qv::test
