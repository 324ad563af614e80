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

    PaxosMessage message(MessageKind kind, uint32_t to, const Digest* payload = nullptr, uint64_t length = 0) {
        PaxosMessage m;
        m.kind = kind;
        m.from = 1;
        m.to = to;
        m.slot = 5;
        if (payload != nullptr) {
            m.value.tag = ValueTag::command;
            m.value.command.kind = CommandKind::write;
            m.value.command.write.payload_digest = *payload;
            m.value.command.write.payload_length = length;
        }
        return m;
    }
    // The frames queued on the link, oldest first; a payload queued by name
    // as the frame its writer makes of it.
    std::vector<LinkFrame> queued_frames() {
        std::lock_guard lock(link->mutex);
        std::vector<LinkFrame> frames;
        for (const QueuedFrame& q : link->queue) frames.push_back(*queued_frame_bytes(node->engine->payloads, q));
        return frames;
    }
    std::vector<FrameKind> queued_kinds() {
        std::vector<FrameKind> kinds;
        for (const LinkFrame& f : queued_frames()) kinds.push_back(view_whole_frame(f)->kind);
        return kinds;
    }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    std::shared_ptr<PeerLink> link;
};

TEST_F(LinkOutbox, PayloadGoesAheadByNameUnlessThePeerHoldsIt) {
    open();
    const std::vector<uint8_t> payload_bytes(100, 0x42);
    Digest held{};
    held[0] = 8;
    link_payload_acknowledged(*link, held);
    auto stored = node->engine->payloads.store(payload_bytes);
    ASSERT_TRUE(stored.has_value());
    std::lock_guard lock(node->mutex);
    node->engine->outbox = {message(MessageKind::heartbeat, 2), message(MessageKind::accept, 2, &held),
                            message(MessageKind::prepare, 1), message(MessageKind::prepare, 9),
                            message(MessageKind::commit, 2, &*stored, payload_bytes.size())};
    ASSERT_TRUE(outbox_dispatch(*node).has_value());
    EXPECT_TRUE(node->engine->outbox.empty());
    // The heartbeat, the accept of a held payload, then the commit after its
    // payload, which waits on the queue by name and length.
    EXPECT_EQ(queued_kinds(), (std::vector<FrameKind>{FrameKind::consensus_message, FrameKind::consensus_message,
                                                      FrameKind::payload_data, FrameKind::consensus_message}));
    {
        std::lock_guard link_lock(link->mutex);
        EXPECT_EQ(link->queue[2].kind, QueuedKind::payload);
        EXPECT_EQ(link->queue[2].bytes, payload_frame_bytes(payload_bytes.size()));
        EXPECT_EQ(link->queue[3].kind, QueuedKind::naming_payload);
    }
    const std::vector<LinkFrame> frames = queued_frames();
    // A consensus frame: the engine's configuration id, then the message.
    auto view = *view_whole_frame(frames[1]);
    EXPECT_EQ(get_u64(view.payload.data()), node->engine->configuration_id);
    auto decoded = decode_paxos_message(view.payload.subspan(8));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->kind, MessageKind::accept);
    // The payload frame: its hash, then its bytes.
    EXPECT_EQ(frames[2], *encode_frame(FrameKind::payload_data, {*stored, payload_bytes}));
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
