// A link's queue without its writer: the shared limits of queued and parked
// frames, back-pressure, parking by payload hash, and a disconnected link.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "tests/node/support/link_test_support.h"

namespace qv::test {
namespace {

// Each test gets a fresh runtime and a link to peer 2 that nothing drains: only take_one removes
// frames, so the queue holds exactly what the sends left.
class LinkQueue : public ::testing::Test {
protected:
    void SetUp() override {
        node = make_test_runtime(config);
        link = std::make_shared<PeerLink>(*node, "127.0.0.1", 2, 1, NodeRole::DataVoter, LinkKnobs{});
        // Connected from the start, since a disconnected link refuses every send.
        set_connected(true);
    }
    void TearDown() override { release_test_runtime(std::move(node)); }
    void set_connected(bool connected) {
        std::lock_guard lock(link->mutex);
        link->connected = connected;
    }
    size_t queued() {
        std::lock_guard lock(link->mutex);
        return link->queue.size();
    }
    // What the writer does with the oldest frame.
    void take_one() {
        std::lock_guard lock(link->mutex);
        // The size is read before pop_front destroys the front frame; queued_bytes must drop with
        // it, or the byte bound would stay full after the frame is gone.
        link->queued_bytes -= link->queue.front().bytes;
        link->queue.pop_front();
        // Wakes a link_send_blocking caller waiting for room; without it that sender would not see
        // the freed slot.
        link->cond.notify_all();
    }
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    std::shared_ptr<PeerLink> link;
};

// Two hashes differing only in their first byte, so frames parked under one are never released by
// acknowledging the other.
const Digest kHashA = [] { Digest d{}; d[0] = 0xa; return d; }();
const Digest kHashB = [] { Digest d{}; d[0] = 0xb; return d; }();

TEST_F(LinkQueue, DisconnectedLinkRefusesEverySend) {
    set_connected(false);
    EXPECT_FALSE(link_send(*link, numbered_frame(1)));
    EXPECT_FALSE(link_send_blocking(*link, numbered_frame(2), link_connections_ended(*link)));
    EXPECT_FALSE(link_send_after_payload(*link, kHashA, numbered_frame(3)));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(link->frame_counter, 1u);  // only link_send offers the frame to the queue
}

TEST_F(LinkQueue, HoldsAtMost4096FramesAndBlockingSendWaitsForRoom) {
    for (uint32_t i = 0; i < kLinkMaxFrames; i++) ASSERT_TRUE(link_send(*link, numbered_frame(i))) << i;
    EXPECT_FALSE(link_send(*link, numbered_frame(9999)));
    // -1 means the sender has not returned yet; its bool result is stored as 1 or 0.
    std::atomic<int> result{-1};
    // The count is read before the blocking send starts, so a close after this point makes the
    // send give up, as the next test shows.
    const uint64_t ended = link_connections_ended(*link);
    auto sender = *platform::Thread::spawn([&] { result = link_send_blocking(*link, numbered_frame(10000), ended); });
    // Still -1 after 100 ms: with all kLinkMaxFrames slots taken, the send waits instead of
    // failing.
    EXPECT_FALSE(wait_until([&] { return result != -1; }, 100));
    take_one();
    EXPECT_TRUE(wait_until([&] { return result != -1; }));
    sender.join();
    EXPECT_EQ(result, 1);
    // One frame left and the blocked one came in, so the queue is full again.
    EXPECT_EQ(queued(), kLinkMaxFrames);
}

TEST_F(LinkQueue, BlockingSendGivesUpWhenTheLinkCloses) {
    for (uint32_t i = 0; i < kLinkMaxFrames; i++) ASSERT_TRUE(link_send(*link, numbered_frame(i)));
    std::atomic<int> result{-1};
    const uint64_t ended = link_connections_ended(*link);
    auto sender = *platform::Thread::spawn([&] { result = link_send_blocking(*link, numbered_frame(1), ended); });
    link_close(*link);
    EXPECT_TRUE(wait_until([&] { return result != -1; }));
    sender.join();
    EXPECT_EQ(result, 0);
}

TEST_F(LinkQueue, HoldsAtMost128MiB) {
    const size_t quarter = kLinkMaxBytes / 4;
    // Four quarters fill kLinkMaxBytes exactly, so even one more byte is refused.
    for (int i = 0; i < 4; i++) ASSERT_TRUE(link_send(*link, LinkFrame(quarter, 0))) << i;
    EXPECT_FALSE(link_send(*link, LinkFrame(1, 0)));
    take_one();
    // With one quarter freed, quarter + 1 bytes is one byte over the bound, while a quarter fits
    // exactly.
    EXPECT_FALSE(link_send(*link, LinkFrame(quarter + 1, 0)));
    EXPECT_TRUE(link_send(*link, LinkFrame(quarter, 0)));
}

TEST_F(LinkQueue, ParkedFramesCountAgainstTheLimits) {
    for (uint32_t i = 0; i < kLinkMaxFrames; i++)
        ASSERT_TRUE(link_send_after_payload(*link, kHashA, numbered_frame(i)));
    // All kLinkMaxFrames frames wait parked under A, yet they fill the frame limit just as queued
    // frames would.
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(link_send(*link, numbered_frame(1)));
    EXPECT_FALSE(link_send_after_payload(*link, kHashB, numbered_frame(1)));
}

TEST_F(LinkQueue, AcknowledgementReleasesParkedFramesInOrder) {
    ASSERT_TRUE(link_send_after_payload(*link, kHashA, numbered_frame(1)));
    ASSERT_TRUE(link_send_after_payload(*link, kHashB, numbered_frame(2)));
    ASSERT_TRUE(link_send_after_payload(*link, kHashA, numbered_frame(3)));
    EXPECT_EQ(queued(), 0u);
    EXPECT_FALSE(link_has_payload(*link, kHashA));
    // Releases only A's frames, 1 then 3 in the order they were parked; B's frame 2 stays parked
    // and alone accounts for parked_bytes.
    link_payload_acknowledged(*link, kHashA);
    EXPECT_TRUE(link_has_payload(*link, kHashA));
    {
        std::lock_guard lock(link->mutex);
        ASSERT_EQ(link->queue.size(), 2u);
        EXPECT_EQ(link->queue[0].frame, numbered_frame(1));
        EXPECT_EQ(link->queue[1].frame, numbered_frame(3));
        EXPECT_EQ(link->parked.size(), 1u);
        EXPECT_EQ(link->parked_bytes, numbered_frame(2).size());
    }
    // The peer holds A now: a frame for it goes straight to the queue.
    ASSERT_TRUE(link_send_after_payload(*link, kHashA, numbered_frame(4)));
    EXPECT_EQ(queued(), 3u);
}

// A sender keeps using the link it took while the node replaces its link
// list (as a membership change does); the link lives as long as it is used.
TEST_F(LinkQueue, SenderOutlivesTheLinkListsReplacement) {
    node->links.push_back(link);
    std::shared_ptr<PeerLink> in_use = node->links.front();
    // From here only node->links and in_use own the link, so clearing the list leaves in_use as
    // the sole owner.
    link.reset();
    std::atomic<bool> sent{false};
    auto sender = *platform::Thread::spawn([&] {
        // The results are not checked: 1000 frames stay under the frame limit, so each send is
        // expected to be queued.
        for (uint32_t i = 0; i < 1000; i++) link_send(*in_use, numbered_frame(i));
        sent = true;
    });
    {
        std::lock_guard lock(node->mutex);
        node->links.clear();
    }
    sender.join();
    EXPECT_TRUE(sent);
    std::lock_guard lock(in_use->mutex);
    EXPECT_EQ(in_use->queue.size(), 1000u);
}

}  // namespace
}  // namespace qv::test
