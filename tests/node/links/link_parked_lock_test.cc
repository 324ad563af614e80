// Messages parked for a payload stay within their bounds, and the node's lock
// order is enforced where it is checked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "node/runtime/lock_order.h"
#include "node/runtime/parked_messages.h"
#include "platform/clock.h"

namespace qv::test {
namespace {

Digest hash_of(uint32_t n) {
    Digest d{};
    std::memcpy(d.data(), &n, sizeof n);
    return d;
}

PaxosMessage numbered(uint64_t slot) {
    PaxosMessage m;
    m.kind = MessageKind::accept;
    m.slot = slot;
    return m;
}

TEST(ParkedMessages, EightPerHashAndSixtyFourHashes) {
    ParkedMessages parked;
    for (uint64_t i = 1; i <= 9; i++) park_message_for_payload(parked, 1, hash_of(0), numbered(i), uint32_t(i));
    ASSERT_EQ(parked.at(hash_of(0)).messages.size(), 8u);
    EXPECT_EQ(parked.at(hash_of(0)).messages.back().slot, 8u);
    // The ninth was dropped, but its sender is the latest one recorded.
    EXPECT_EQ(parked.at(hash_of(0)).latest_sender, 9u);
    for (uint32_t h = 1; h < 64; h++) park_message_for_payload(parked, 1, hash_of(h), numbered(h), 2);
    EXPECT_EQ(parked.size(), 64u);
    park_message_for_payload(parked, 1, hash_of(64), numbered(64), 2);
    EXPECT_EQ(parked.size(), 64u);
    EXPECT_FALSE(parked.contains(hash_of(64)));
}

// The benchmarks read how long the node mutex was held at most: a take
// returns the longest hold since the one before, whatever came after it.
TEST(NodeMutexHold, TakeReturnsTheLongestHoldSinceTheLastTake) {
    NodeMutex node;
    EXPECT_EQ(node.take_longest_hold_ns(), 0u);
    {
        std::lock_guard held(node);
        platform::sleep_ms(2);
    }
    { std::lock_guard brief(node); }
    EXPECT_GE(node.take_longest_hold_ns(), 2'000'000u);
    EXPECT_EQ(node.take_longest_hold_ns(), 0u);
}

// A long hold is named by the step that took most of it. The slow part of
// each case sleeps; the rest does next to nothing.
void status_answer(NodeMutex& node) {
    std::lock_guard held(node);
    HoldStep step("status answer");
    platform::sleep_ms(3);
}

void consensus_frame(NodeMutex& node) {
    std::lock_guard held(node);
    HoldStep site("consensus frame");
    { HoldStep quick("outbox"); }
    {
        HoldStep slow("reclaim storage");
        { HoldStep inner("list payloads"); }
        platform::sleep_ms(3);
    }
}

void unlabelled_wait(NodeMutex& node) {
    std::lock_guard held(node);
    { HoldStep quick("outbox"); }
    platform::sleep_ms(3);
}

// A step lasting past a release names nothing, in that hold or the next.
void step_across_a_release(NodeMutex& node) {
    std::unique_lock held(node);
    HoldStep across("across");
    held.unlock();
    held.lock();
    platform::sleep_ms(3);
}

TEST(NodeMutexHold, TheLongestHoldIsNamedByItsLongestStep) {
    struct Case {
        void (*hold)(NodeMutex&);
        const char* where;
    };
    const Case cases[] = {
        {status_answer, "status answer"},
        {consensus_frame, "consensus frame > reclaim storage"},
        {unlabelled_wait, "unnamed"},
        {step_across_a_release, "unnamed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        NodeMutex node;
        { HoldStep outside("outside a hold"); }
        c.hold(node);
        {
            std::lock_guard brief(node);
            HoldStep step("brief");
        }
        LongestHold longest = node.take_longest_hold();
        EXPECT_GE(longest.ns, 3'000'000u);
        EXPECT_EQ(longest.where(), c.where);
        EXPECT_EQ(node.take_longest_hold().where(), "unnamed");
    }
}

// The benchmarks take the record from other threads while a node holds the
// mutex: a take sees a whole record, never a name without its hold.
TEST(NodeMutexHold, TakesBesideHoldsSeeWholeRecords) {
    NodeMutex node;
    std::atomic<bool> done{false};
    std::thread holder([&] {
        for (int i = 0; i < 2000; i++) {
            std::lock_guard held(node);
            HoldStep step(i % 2 ? "odd" : "even");
        }
        done = true;
    });
    auto check = [](const LongestHold& h) {
        if (h.ns == 0) {
            EXPECT_EQ(h.step, nullptr);
        }
        const std::string where = h.where();
        EXPECT_TRUE(where == "odd" || where == "even" || where == "unnamed") << where;
    };
    while (!done) check(node.take_longest_hold());
    holder.join();
    check(node.take_longest_hold());
}

#ifdef QV_CHECK_LOCK_ORDER
TEST(LockOrderDeathTest, NodeMutexAfterALinkMutexEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NodeMutex node;
    LinkMutex link;
    EXPECT_DEATH(
        {
            std::lock_guard l(link);
            std::lock_guard n(node);
        },
        "lock order violated: node mutex taken while a link mutex is held");
}

TEST(LockOrderDeathTest, NodeMutexTakenTwiceEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    NodeMutex node;
    EXPECT_DEATH(
        {
            std::lock_guard a(node);
            node.lock();
        },
        "lock order violated: node mutex taken twice");
}

TEST(LockOrder, NodeBeforeLinkIsAllowed) {
    NodeMutex node;
    LinkMutex link;
    std::lock_guard n(node);
    EXPECT_TRUE(node_mutex_held_here());
    std::lock_guard l(link);
}
#else
TEST(LockOrder, CheckedOnlyInDebugAndSanitizerBuilds) { GTEST_SKIP() << "lock-order checks are compiled out"; }
#endif

}  // namespace
}  // namespace qv::test
