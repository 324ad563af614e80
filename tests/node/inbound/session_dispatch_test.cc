// The dispatch of a member's frames: each kind's length rule, kinds that have
// no business on a member connection, the checks made before any frame is
// read, and the pieces of a large frame counted as they arrive.
#include <gtest/gtest.h>

#include "node/inbound/peer_frames.h"
#include "tests/node/support/session_test_support.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

// A wrong length either ends the session or drops just that frame, depending on the kind; for
// example, payload_request must be exactly 32 bytes, and registry_blob accepts 9 to 8200.
TEST(PeerFrameLength, EachKindsRule) {
    struct Case {
        FrameKind kind;
        size_t length;
        FrameOutcome outcome;
    };
    const Case cases[] = {
        {FrameKind::consensus_message, 0, handled},  // its decoder decides
        {FrameKind::payload_data, 31, end},
        {FrameKind::payload_data, 32, handled},
        {FrameKind::payload_request, 31, ignored},
        {FrameKind::payload_request, 32, handled},
        {FrameKind::payload_request, 33, ignored},
        {FrameKind::read_fence_probe, 31, ignored},
        {FrameKind::read_fence_probe, 32, handled},
        {FrameKind::read_fence_reply, 24, ignored},
        {FrameKind::read_fence_reply, 25, handled},
        {FrameKind::read_fence_reply, 26, ignored},
        {FrameKind::transfer_request, 7, ignored},
        {FrameKind::transfer_request, 8, handled},
        {FrameKind::transfer_offer, 0, handled},  // its decoder decides
        {FrameKind::transfer_chunk, 7, end},
        {FrameKind::transfer_chunk, 8, handled},
        {FrameKind::transfer_end, 0, handled},
        {FrameKind::payload_ack, 31, ignored},
        {FrameKind::payload_ack, 32, handled},
        {FrameKind::slot_stream, 15, end},
        {FrameKind::slot_stream, 16, handled},
        {FrameKind::commit_notice, 15, end},
        {FrameKind::commit_notice, 16, handled},
        {FrameKind::commit_notice, 17, end},
        {FrameKind::anchor_query, 47, ignored},
        {FrameKind::anchor_query, 48, handled},
        {FrameKind::anchor_confirm, 49, ignored},
        {FrameKind::anchor_confirm, 48, handled},
        {FrameKind::registry_request, 9, ignored},
        {FrameKind::registry_request, 8, handled},
        {FrameKind::registry_blob, 8, end},
        {FrameKind::registry_blob, 9, handled},
        {FrameKind::registry_blob, 8200, handled},
        {FrameKind::registry_blob, 8201, end},
        {FrameKind::registry_digest_announce, 39, end},
        {FrameKind::registry_digest_announce, 40, handled},
        {FrameKind::trim_anchor, 79, ignored},
        {FrameKind::trim_anchor, 80, handled},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_peer_frame_length(c.kind, c.length), c.outcome)
            << "kind " << int(c.kind) << " length " << c.length;
    // No handler on a member connection, whatever the length.
    for (uint8_t kind : {1, 11, 12, 14, 15, 16, 17, 18, 23, 24, 29, 30})
        for (size_t length : {0, 31, 32})
            EXPECT_EQ(check_peer_frame_length(FrameKind(kind), length), end) << "kind " << int(kind);
}

class PeerSessionStart : public SessionFixture {
protected:
    // Node 1 as a data voter among three voters, so nodes 2 and 3 are members and node 7 is not.
    void SetUp() override {
        open(1, NodeRole::DataVoter,
             {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
    }
    uint64_t frames_read() {
        // Read under the node mutex because the session threads update the counter.
        std::lock_guard lock(node->mutex);
        return node->peer_frames_received;
    }
    static void send(Connection& c, FrameKind kind, size_t length) {
        // A zero-filled payload of the given length, flushed at once so the frame leaves now.
        std::vector<uint8_t> payload(length, 0);
        ASSERT_TRUE(write_frame(c.writer(), kind, payload).has_value());
        ASSERT_TRUE(c.writer().flush().has_value());
    }
};

TEST_F(PeerSessionStart, HelloOfAnotherDatabaseOrANonMemberReadsNoFrame) {
    DatabaseId other = node->engine->database_id;
    // One flipped bit gives a database id that differs from the node's own.
    other[0] ^= 1;
    auto stranger_db = connect_member(2, &other);
    auto non_member = connect_member(7);
    for (Connection* c : {stranger_db.get(), non_member.get()}) {
        // The session may be gone before this frame is written.
        std::vector<uint8_t> payload(31, 0);
        // The write and flush may fail if the session already closed; only the close itself is
        // checked.
        if (write_frame(c->writer(), FrameKind::payload_request, payload)) (void)c->writer().flush();
        EXPECT_TRUE(closed_by_peer(c->socket(), 5000));
    }
    // Neither connection got a frame read before it was closed.
    EXPECT_EQ(frames_read(), 0u);
}

TEST_F(PeerSessionStart, FramesThatEndTheSessionAndOnesThatAreIgnored) {
    struct Case {
        const char* name;
        FrameKind kind;
        size_t length;
        bool ends;
    };
    const Case cases[] = {
        {"payload_request of 31 bytes", FrameKind::payload_request, 31, false},
        {"payload_ack of 33 bytes", FrameKind::payload_ack, 33, false},
        {"trim_anchor of 79 bytes", FrameKind::trim_anchor, 79, false},
        {"commit_notice of 15 bytes", FrameKind::commit_notice, 15, true},
        {"commit_notice of 17 bytes", FrameKind::commit_notice, 17, true},
        {"payload_data of 31 bytes", FrameKind::payload_data, 31, true},
        {"backup_header", FrameKind::backup_header, 40, true},
        {"enroll_request", FrameKind::enroll_request, 10, true},
        {"kind 29", FrameKind(29), 0, true},
        {"undecodable consensus message", FrameKind::consensus_message, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto member = connect_member(2);
        ASSERT_TRUE(member);
        const uint64_t before = frames_read();
        send(*member, c.kind, c.length);
        // Waiting for the counter to rise by one means the frame was read before the close is
        // judged.
        ASSERT_TRUE(wait_until([&] { return frames_read() == before + 1; }));
        // A frame that ends the session is given 5 seconds to close it; for an ignored frame,
        // staying open for 100 ms is taken as proof.
        EXPECT_EQ(closed_by_peer(member->socket(), c.ends ? 5000 : 100), c.ends);
    }
    // None of the cases put the node into a failed state.
    EXPECT_FALSE(failed());
}

// The session counts each piece of a large frame as it arrives, all but the
// last, under the member's id: the ticker sees a frame from it on its way.
TEST_F(PeerSessionStart, ALargeFrameCountsItsPiecesAsTheyArrive) {
    auto member = connect_member(2);
    ASSERT_TRUE(member);
    // A frame of five buffers plus one byte arrives in six pieces, of which the first five are
    // counted.
    send(*member, FrameKind::payload_request, 5 * kStreamBufferBytes + 1);  // ignored: not 32 bytes
    ASSERT_TRUE(wait_until([&] { return frames_read() == 1; }));
    EXPECT_EQ(node->frame_arriving_pieces.load(), 5u);
    EXPECT_EQ(node->frame_arriving_from.load(), 2u);
    send(*member, FrameKind::payload_request, 31);
    ASSERT_TRUE(wait_until([&] { return frames_read() == 2; }));
    // A frame of 31 bytes arrives in one piece, which is also its last, so the count stays at 5.
    EXPECT_EQ(node->frame_arriving_pieces.load(), 5u);
}

// The newer configuration of a hello asks that member for the state.
TEST_F(PeerSessionStart, NewerConfigurationInTheHelloAsksForCatchUp) {
    // The hello announces a configuration one newer than the node's.
    auto member = connect_member(2, nullptr, configuration_id() + 1);
    ASSERT_TRUE(member);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(node->mutex);
        return node->catch_up_pending;
    }));
    // The only frame the node sends to member 2 is the transfer request.
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::transfer_request});
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->catch_up_peer, 2u);
}

}  // namespace
}  // namespace qv::test
