// Payload exchange on a peer session: a message is parked until its payload
// is stored and never reaches the core before it; stored payloads are
// acknowledged; requests are answered from the store; acknowledgements
// release the frames parked on a link. Also the parked map's own rules.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/consensus/message_format.h"
#include "node/parked_messages.h"
#include "node/payload_exchange.h"
#include "node/peer_session_consensus.h"
#include "node/peer_session_format.h"
#include "engine/store/payload_format.h"
#include "tests/node/session_test_support.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

// The ballot carried by every accept that the fixture sends as if from node 2.
constexpr Ballot kBallot2{1, 2, 2};

// Node 1's session among three data voters, with a fixed 300-byte payload of 0x33 and its SHA-256
// digest.
class PayloadExchange : public SessionFixture {
protected:
    void SetUp() override {
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        bytes.assign(300, 0x33);
        hash = sha256({bytes});
    }
    // Builds an accept from node 2 whose value is a write naming `payload` by digest, and delivers
    // it as a consensus frame under the current configuration.
    FrameOutcome accept(uint64_t slot, const Digest& payload) {
        PaxosMessage m = message(MessageKind::accept, 2, 1);
        m.ballot = kBallot2;
        m.slot = slot;
        m.value = write_value(payload);
        return handle_consensus_frame(*node, 2, consensus_payload(configuration_id(), m));
    }
    bool accepted(uint64_t slot) {
        std::lock_guard lock(node->mutex);
        // The window is indexed by slot modulo kWindowSlots, so the slot check keeps a different
        // slot that shares the index from counting.
        const WindowSlot& w = node->engine->core->window[slot % kWindowSlots];
        return w.slot == slot && w.accepted;
    }
    size_t parked_messages(const Digest& h) {
        std::lock_guard lock(node->mutex);
        auto it = node->parked.find(h);
        // A digest with no entry counts as zero parked messages.
        return it == node->parked.end() ? 0 : it->second.messages.size();
    }
    // A data frame is the digest followed by the payload bytes.
    std::vector<uint8_t> data_frame() {
        std::vector<uint8_t> payload(hash.begin(), hash.end());
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        return payload;
    }
    bool stored(const Digest& h) {
        std::lock_guard lock(node->mutex);
        // A payload counts as stored when the store verifies a file for its digest.
        return node->engine->payloads.verify_file(h).has_value();
    }
    std::vector<uint8_t> bytes;
    Digest hash{};
};

// The core sees no accept before its payload; both parked accepts are fed
// in arrival order once it comes, from whichever member sends it.
TEST_F(PayloadExchange, MessagesWaitForTheirPayload) {
    EXPECT_EQ(accept(1, hash), handled);
    EXPECT_EQ(accept(2, hash), handled);
    EXPECT_FALSE(accepted(1));
    EXPECT_FALSE(accepted(2));
    EXPECT_EQ(parked_messages(hash), 2u);
    // Each parked accept asks its sender for the payload, so the two accepts produce two requests
    // to node 2, each carrying just the digest.
    auto requests = take_frames(2);
    ASSERT_EQ(kinds(requests), (std::vector<FrameKind>{FrameKind::payload_request, FrameKind::payload_request}));
    EXPECT_EQ(requests[0].payload, std::vector<uint8_t>(hash.begin(), hash.end()));

    // The payload arrives from node 3, not from the sender; storing it releases both parked
    // accepts, and the acknowledgement goes only to node 3.
    EXPECT_EQ(handle_payload_frame(*node, 3, data_frame()), handled);
    EXPECT_TRUE(stored(hash));
    EXPECT_TRUE(accepted(1));
    EXPECT_TRUE(accepted(2));
    EXPECT_EQ(parked_messages(hash), 0u);
    auto acks = take_frames(3);
    ASSERT_EQ(kinds(acks), std::vector<FrameKind>{FrameKind::payload_ack});
    EXPECT_EQ(acks[0].payload, std::vector<uint8_t>(hash.begin(), hash.end()));
    // The accepted answers go to the proposer, in slot order.
    std::vector<uint64_t> answered;
    // Frames of other kinds on node 2's link are skipped; only the accepted answers are collected.
    for (const ReceivedFrame& f : take_frames(2))
        if (auto d = decode_consensus_frame(f.payload); d && d->message.kind == MessageKind::accepted)
            answered.push_back(d->message.slot);
    EXPECT_EQ(answered, (std::vector<uint64_t>{1, 2}));

    // With the payload held, the next accept goes straight in.
    EXPECT_EQ(accept(3, hash), handled);
    EXPECT_TRUE(accepted(3));
    EXPECT_FALSE(failed());
}

// A message parked under one configuration never reaches the core of the
// next.
TEST_F(PayloadExchange, ParkedMessageOfAnOlderConfigurationIsDropped) {
    EXPECT_EQ(accept(1, hash), handled);
    EXPECT_EQ(parked_messages(hash), 1u);
    {
        std::lock_guard lock(node->mutex);
        // Moving the configuration on while the accept is parked means the stored payload no
        // longer releases it.
        node->engine->configuration_id++;
    }
    EXPECT_EQ(handle_payload_frame(*node, 2, data_frame()), handled);
    EXPECT_TRUE(stored(hash));
    EXPECT_FALSE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 0u);
    EXPECT_FALSE(failed());
}

TEST_F(PayloadExchange, PayloadThatIsNotWhatItsNameSaysEndsTheSession) {
    // 31 bytes cannot even hold a digest.
    std::vector<uint8_t> short_frame(31, 0);
    EXPECT_EQ(handle_payload_frame(*node, 2, short_frame), end);
    std::vector<uint8_t> wrong = data_frame();
    // Flipping one bit of the data makes its hash differ from the digest in front of it.
    wrong.back() ^= 1;
    EXPECT_EQ(handle_payload_frame(*node, 2, wrong), end);
    EXPECT_FALSE(stored(hash));
    // Larger than any write: the sender's fault, the node goes on.
    std::vector<uint8_t> huge(kPayloadHashBytes + kPayloadMaxBytes + 1, 0);
    const Digest huge_hash = sha256({std::span<const uint8_t>(huge).subspan(kPayloadHashBytes)});
    // The digest is correct, so only the size can be what ends the session.
    std::copy(huge_hash.begin(), huge_hash.end(), huge.begin());
    EXPECT_EQ(handle_payload_frame(*node, 2, huge), end);
    EXPECT_FALSE(failed());
    EXPECT_TRUE(take_frames(2).empty());
    // An empty payload under its own name is stored and acknowledged.
    const Digest empty = sha256({std::span<const uint8_t>()});
    // The frame holds only the digest of no bytes.
    EXPECT_EQ(handle_payload_frame(*node, 2, std::vector<uint8_t>(empty.begin(), empty.end())), handled);
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::payload_ack});
}

TEST_F(PayloadExchange, RequestsAreAnsweredFromTheStoreOnly) {
    const std::vector<uint8_t> wanted(hash.begin(), hash.end());
    // Before the payload is stored, a request is ignored and nothing is sent.
    EXPECT_EQ(handle_payload_request(*node, 2, wanted), ignored);
    EXPECT_TRUE(take_frames(2).empty());
    {
        std::lock_guard lock(node->mutex);
        ASSERT_TRUE(node->engine->payloads.store(bytes).has_value());
    }
    EXPECT_EQ(handle_payload_request(*node, 2, std::span(wanted).first(31)), ignored);
    // A request from a node with no link is ignored even though the payload is held.
    EXPECT_EQ(handle_payload_request(*node, 7, wanted), ignored);  // no link to node 7
    EXPECT_EQ(handle_payload_request(*node, 2, wanted), handled);
    auto frames = take_frames(2);
    ASSERT_EQ(kinds(frames), std::vector<FrameKind>{FrameKind::payload_data});
    EXPECT_EQ(frames[0].payload, data_frame());
}

TEST_F(PayloadExchange, AcknowledgementReleasesTheFramesParkedForIt) {
    Digest other = hash;
    other[0] ^= 1;
    auto l = link(2);
    // Each trim_anchor frame carries one byte, which shows which frames were released and in what
    // order.
    auto frame_numbered = [](uint8_t n) { return *encode_frame(FrameKind::trim_anchor, {std::span(&n, 1)}); };
    ASSERT_TRUE(link_send_after_payload(*l, hash, frame_numbered(1)));
    ASSERT_TRUE(link_send_after_payload(*l, other, frame_numbered(2)));
    ASSERT_TRUE(link_send_after_payload(*l, hash, frame_numbered(3)));
    EXPECT_TRUE(take_frames(2).empty());

    const std::vector<uint8_t> ack(hash.begin(), hash.end());
    // A 31-byte acknowledgement is ignored and releases nothing.
    EXPECT_EQ(handle_payload_ack(*node, 2, std::span(ack).first(31)), ignored);
    EXPECT_EQ(handle_payload_ack(*node, 2, ack), handled);
    auto released = take_frames(2);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(released[1].payload, std::vector<uint8_t>{3});
    // After the acknowledgement the link records that the peer holds this payload.
    EXPECT_TRUE(link_has_payload(*l, hash));
    // Again: nothing more moves; the other payload's frame stays parked.
    EXPECT_EQ(handle_payload_ack(*node, 2, ack), handled);
    EXPECT_TRUE(take_frames(2).empty());
    std::lock_guard lock(l->mutex);
    ASSERT_EQ(l->parked.size(), 1u);
    EXPECT_EQ(l->parked[0].payload_hash, other);
}

// Distinct digests from the low two bytes of n, low byte first: n = 258 gives d[0] = 2 and d[1] =
// 1.
Digest numbered_hash(uint32_t n) {
    Digest d{};
    d[0] = uint8_t(n);
    d[1] = uint8_t(n >> 8);
    return d;
}

PaxosMessage slot_message(uint64_t slot) {
    PaxosMessage m;
    m.kind = MessageKind::accept;
    m.slot = slot;
    return m;
}

TEST(ParkedMessagesConfiguration, NewerConfigurationReplacesOlderMessages) {
    ParkedMessages parked;
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(1), 2);
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(2), 2);
    // A message under configuration 2 drops the two parked under configuration 1 and takes over
    // the entry, recording sender 3.
    park_message_for_payload(parked, 2, numbered_hash(0), slot_message(3), 3);
    ASSERT_EQ(parked.at(numbered_hash(0)).messages.size(), 1u);
    EXPECT_EQ(parked.at(numbered_hash(0)).messages[0].slot, 3u);
    EXPECT_EQ(parked.at(numbered_hash(0)).configuration_id, 2u);
    // An older one than the entry's is not parked at all.
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(4), 2);
    EXPECT_EQ(parked.at(numbered_hash(0)).messages.size(), 1u);
    EXPECT_EQ(parked.at(numbered_hash(0)).latest_sender, 3u);
}

TEST(ParkedMessagesConfiguration, TakenOnlyUnderTheConfigurationTheyArrivedIn) {
    ParkedMessages parked;
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(1), 2);
    park_message_for_payload(parked, 1, numbered_hash(1), slot_message(2), 2);
    // Taking under another configuration returns nothing but still removes the entry.
    EXPECT_TRUE(take_parked_messages(parked, numbered_hash(0), 2).empty());
    EXPECT_FALSE(parked.contains(numbered_hash(0)));
    auto taken = take_parked_messages(parked, numbered_hash(1), 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].slot, 2u);
    // The first take emptied the entry, so a second take finds nothing.
    EXPECT_TRUE(take_parked_messages(parked, numbered_hash(1), 1).empty());
}

TEST(ParkedMessagesConfiguration, OlderEntriesMakeRoomWhenTheMapIsFull) {
    ParkedMessages parked;
    // Fills the map to its limit with entries under configuration 1.
    for (uint32_t h = 0; h < kParkedHashLimit; h++) park_message_for_payload(parked, 1, numbered_hash(h), slot_message(h), 2);
    // With the map full, a new hash under the same configuration is not parked.
    park_message_for_payload(parked, 1, numbered_hash(100), slot_message(100), 2);
    EXPECT_FALSE(parked.contains(numbered_hash(100)));
    // Under a newer configuration every older entry makes room, leaving only the new one.
    park_message_for_payload(parked, 2, numbered_hash(100), slot_message(100), 2);
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_TRUE(parked.contains(numbered_hash(100)));
    // Clearing leaves the map empty.
    clear_parked_messages(parked);
    EXPECT_TRUE(parked.empty());
}

}  // namespace
}  // namespace qv::test
