// Catch-up requests, paced while one is outstanding, and learns asked of a
// voter; the revocation list file and its reload.
#include <gtest/gtest.h>

#include <mutex>

#include "node/links/catch_up.h"
#include "node/links/revocation.h"
#include "tests/node/support/session_test_support.h"
#include "util/le.h"

namespace qv::test {
namespace {

// Node 1 runs as a data voter beside voters 2 and 3 and standby 9; each helper below holds
// node->mutex around the one call or field access it makes.
class CatchUp : public SessionFixture {
protected:
    void SetUp() override {
        open(1, NodeRole::DataVoter,
             {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}, {9, NodeRole::Standby}});
    }
    bool request(uint32_t peer) {
        std::lock_guard lock(node->mutex);
        return request_catch_up(*node, peer);
    }
    Status ask(uint32_t peer, uint64_t through) {
        std::lock_guard lock(node->mutex);
        return request_learn_from_voter(*node->engine, peer, through);
    }
    void advance(uint64_t ticks) {
        std::lock_guard lock(node->mutex);
        node->tick += ticks;
    }
    // The learns in the engine's outbox: (recipient, first slot).
    std::vector<std::pair<uint32_t, uint64_t>> learns() {
        std::lock_guard lock(node->mutex);
        std::vector<std::pair<uint32_t, uint64_t>> r;
        for (const PaxosMessage& m : node->engine->outbox)
            if (m.kind == MessageKind::learn) {
                EXPECT_EQ(m.count, kSlotsPerRange);
                r.emplace_back(m.to, m.from_slot);
            }
        // Clearing the outbox after reading it means each call returns only the learns queued
        // since the previous call; every learn must span exactly kSlotsPerRange slots.
        node->engine->outbox.clear();
        return r;
    }
};

TEST_F(CatchUp, OneRequestPerPacingPeriodWhileOutstanding) {
    EXPECT_FALSE(request(7));  // no link to node 7
    EXPECT_TRUE(request(2));
    auto frames = take_frames(2);
    ASSERT_EQ(kinds(frames), std::vector<FrameKind>{FrameKind::transfer_request});
    EXPECT_EQ(get_u64(frames[0].payload.data()), 0u);  // nothing applied yet

    // One tick short of the retry period, a request to another peer still returns true but sends
    // nothing, and peer 2 stays the outstanding one.
    advance(kCatchUpRetryTicks - 1);
    EXPECT_TRUE(request(3));
    EXPECT_TRUE(take_frames(3).empty());
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(node->catch_up_peer, 2u);
    }
    // At tick kCatchUpRetryTicks the pacing period has passed, so the request to 3 goes out and
    // replaces both the outstanding peer and its tick.
    advance(1);
    EXPECT_TRUE(request(3));
    EXPECT_EQ(kinds(take_frames(3)), std::vector<FrameKind>{FrameKind::transfer_request});
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->catch_up_peer, 3u);
    // The recorded tick is that of the latest request sent: 0 + (kCatchUpRetryTicks - 1) + 1.
    EXPECT_EQ(node->catch_up_tick, kCatchUpRetryTicks);
}

// Once catch_up_pending is cleared, pacing no longer holds the next request back, so a repeat to
// the same peer at tick 0 sends a second frame.
TEST_F(CatchUp, AnsweredRequestMayBeRepeatedAtOnce) {
    EXPECT_TRUE(request(2));
    {
        std::lock_guard lock(node->mutex);
        node->catch_up_pending = false;  // what a transfer offer does
    }
    EXPECT_TRUE(request(2));
    EXPECT_EQ(take_frames(2).size(), 2u);
}

TEST_F(CatchUp, LearnsCoverTheGapInRangesOfSixtyFour) {
    struct Case {
        uint64_t through;
        std::vector<std::pair<uint32_t, uint64_t>> expected;
    };
    // Ranges start at slot 1 and step by 64: through 200 needs starts 1, 65, 129 and 193, the last
    // one covering 193 to 256; through 0 still asks for one range.
    const Case cases[] = {
        {0, {{2, 1}}},
        {64, {{2, 1}}},
        {65, {{2, 1}, {2, 65}}},
        {200, {{2, 1}, {2, 65}, {2, 129}, {2, 193}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.through);
        ASSERT_TRUE(ask(2, c.through).has_value());
        EXPECT_EQ(learns(), c.expected);
    }
    // A whole window at most.
    ASSERT_TRUE(ask(3, UINT64_MAX).has_value());
    auto many = learns();
    ASSERT_EQ(many.size(), kMaxLearnRequests);
    EXPECT_EQ(many.back().second, 1 + (kMaxLearnRequests - 1) * kSlotsPerRange);
    // Nobody but a voter is asked.
    ASSERT_TRUE(ask(9, 0).has_value());
    EXPECT_TRUE(learns().empty());
}

TEST(RevocationFile, LinesCommentsAndBlanks) {
    // Leading and trailing whitespace, # comments, CRLF endings and blank lines are all accepted,
    // and the last id needs no newline; the second argument is this node's id.
    auto ids = parse_revocation_list("  7   # retired in May\r\n\n# a comment line\n9", 1);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(*ids, (std::vector<uint32_t>{7, 9}));
    for (std::string_view empty : {"", "# nobody\n", "\n\n  \t\r\n"}) {
        auto none = parse_revocation_list(empty, 1);
        ASSERT_TRUE(none.has_value());
        EXPECT_TRUE(none->empty());
    }
}

// A revoked node that was replaced is no member any more and stays revoked.
TEST(RevocationFile, ThirtySixIdsOfAnyNodeButThisOne) {
    std::string text;
    // Ids 100 to 135 make exactly kMaxRevokedIds entries and are accepted; a 37th id fails the
    // whole parse instead of being dropped.
    for (uint32_t id = 100; id < 136; id++) text += std::to_string(id) + "\n";
    auto ids = parse_revocation_list(text, 1);
    ASSERT_TRUE(ids.has_value());
    EXPECT_EQ(ids->size(), kMaxRevokedIds);
    text += "136\n";
    EXPECT_EQ(parse_revocation_list(text, 1).error(), Error::InvalidRevocationFile);
}

class RevocationReload : public SessionFixture {
protected:
    void SetUp() override {
        // The path is set before open so the node picks it up; reload() rewrites that file and
        // then loads it under the lock.
        config.settings.revocation_path = make_temp_dir() + "/revoked";
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}});
    }
    Status reload(const std::string& text) {
        write_file(node->settings.revocation_path, text);
        std::lock_guard lock(node->mutex);
        return load_revocation_file(*node);
    }
    std::vector<uint32_t> revoked() {
        std::lock_guard lock(node->mutex);
        return node->revoked_ids;
    }
};

TEST_F(RevocationReload, FailedReloadKeepsTheListInForce) {
    ASSERT_TRUE(reload("2\n40\n").has_value());
    EXPECT_EQ(revoked(), (std::vector<uint32_t>{2, 40}));
    // Each bad file fails: one that lists this node, id 0, a duplicate id, or one byte over
    // kRevocationFileLimit, which fails as StreamTooLong rather than as a parse error. After every
    // failure {2, 40} stays in force.
    for (const std::string& bad : {std::string("2\n1\n"), std::string("0\n"), std::string("3\n3\n"),
                                   std::string(kRevocationFileLimit + 1, '#')}) {
        Status s = reload(bad);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), bad.size() > kRevocationFileLimit ? Error::StreamTooLong : Error::InvalidRevocationFile);
        EXPECT_EQ(revoked(), (std::vector<uint32_t>{2, 40}));
    }
    // A file holding only a comment is valid and empties the list, so node 2 is no longer revoked;
    // the next load puts 40 back.
    ASSERT_TRUE(reload("# all forgiven\n").has_value());
    EXPECT_TRUE(revoked().empty());
    {
        std::lock_guard lock(node->mutex);
        EXPECT_FALSE(node->revoked(2));
    }
    ASSERT_TRUE(reload("40\n").has_value());
    std::lock_guard lock(node->mutex);
    EXPECT_TRUE(node->revoked(40));
}

}  // namespace
}  // namespace qv::test
