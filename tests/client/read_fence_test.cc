// The leader's side of the read fence: which replies count towards its
// quorum, and which prove that leadership changed.
#include <gtest/gtest.h>

#include <mutex>

#include "node/client_hooks/read_fence.h"
#include "node/client_hooks/read_fence_format.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

// One reply fed to the waiter: sender is a node id, and match is the reply's claim that it
// promised the waiter's ballot.
struct Reply {
    uint32_t sender;
    bool match;
    int ballot_step;  // the reply's ballot round relative to the waiter's
};

// quorum is set on the waiter, and the last three fields are what the waiter must show after all
// of the case's replies.
struct FenceCase {
    const char* name;
    std::vector<Reply> replies;
    uint64_t quorum;
    uint64_t acknowledgements;
    bool leadership_changed;
    bool done;
};

class ReadFenceReplies : public ::testing::TestWithParam<FenceCase> {};

TEST_P(ReadFenceReplies, CountOnlyCurrentVotersOnceAndHigherBallotsAsChange) {
    const FenceCase& c = GetParam();
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node = make_test_runtime(config);
    FenceWaiter waiter;
    {
        std::lock_guard lock(node->mutex);
        PaxosCore& core = *node->engine->core;
        ASSERT_TRUE(paxos_is_leader(core));
        // There are five voters: this node and nodes 2 to 5, so node 7 in a case is no voter.
        core.voters.ids = {node->settings.node_id, 2, 3, 4, 5};
        core.voters.count = 5;
        waiter.fence_id = 9;
        waiter.ballot = core.ballot;
        waiter.quorum = c.quorum;
        // The leader counts itself, so a quorum of three needs two more voters, and
        // TwoVotersMakeAQuorumOfThree ends with 3 acknowledgements.
        waiter.acknowledged_by[0] = node->settings.node_id;
        waiter.acknowledged_count = 1;
        // The list holds a raw pointer to this stack object, so remove_fence_waiter must take it
        // out before waiter goes out of scope.
        node->client_waits.fence_waiters.push_back(&waiter);
    }
    for (const Reply& r : c.replies) {
        Ballot ballot = waiter.ballot;
        // Signed arithmetic lets a step of -1 lower the round by one; a reply whose round is one
        // above gives AHigherPromiseIsALeadershipChange its higher ballot.
        ballot.round = uint64_t(int64_t(ballot.round) + r.ballot_step);
        // Fence id 9 is waiter.fence_id, so every reply addresses this waiter.
        handle_read_fence_reply(*node, r.sender, encode_read_fence_reply({9, r.match, ballot}));
    }
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(waiter.acknowledgements, c.acknowledgements);
        EXPECT_EQ(waiter.leadership_changed, c.leadership_changed);
        EXPECT_EQ(waiter.done, c.done);
        remove_fence_waiter(*node, &waiter);
    }
    release_test_runtime(std::move(node));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFenceReplies,
    ::testing::Values(
        FenceCase{"TwoVotersMakeAQuorumOfThree", {{2, true, 0}, {3, true, 0}}, 3, 3, false, true},
        FenceCase{"ADuplicatedReplyCountsOnce", {{2, true, 0}, {2, true, 0}}, 3, 2, false, false},
        FenceCase{"ANonVoterDoesNotCount", {{7, true, 0}, {2, true, 0}}, 3, 2, false, false},
        FenceCase{"ALowerPromiseProvesNothing", {{2, false, -1}}, 3, 1, false, false},
        FenceCase{"AHigherPromiseIsALeadershipChange", {{2, false, 1}}, 3, 1, true, true},
        FenceCase{"AMatchClaimWithAnotherBallotIsNotCounted", {{2, true, -1}}, 2, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFenceFrames, WrongLengthsAndMatchBytesAreRefused) {
    const std::vector<uint8_t> reply = encode_read_fence_reply({1, true, Ballot{2, 3, 4}});
    ASSERT_EQ(reply.size(), kReadFenceReplyBytes);
    auto decoded = decode_read_fence_reply(reply);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->promised, (Ballot{2, 3, 4}));
    std::vector<uint8_t> bad_match = reply;
    // Byte 8 is treated as the match byte, and 2 is neither false nor true, so the frame is
    // refused.
    bad_match[8] = 2;
    EXPECT_FALSE(decode_read_fence_reply(bad_match));
    // A reply shorter than kReadFenceReplyBytes is refused, and so is the probe cut short below.
    EXPECT_FALSE(decode_read_fence_reply(std::span(reply).first(24)));
    const std::vector<uint8_t> probe = encode_read_fence_probe({Ballot{5, 6, 7}, 8, 9});
    ASSERT_EQ(probe.size(), kReadFenceProbeBytes);
    EXPECT_EQ(decode_read_fence_probe(probe)->fence_slot, 9u);
    EXPECT_FALSE(decode_read_fence_probe(std::span(probe).first(31)));
}

}  // namespace
}  // namespace qv::test
