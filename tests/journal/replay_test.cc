/*
 * Tests apply_acceptor_record, which applies one journal record to an AcceptorState and returns a
 * Status naming the rule the record broke. A table of cases applies setup records, each of which
 * must succeed on a fresh state, then checks the next record's success or exact error. The cases
 * cover ballot regressions, slot 0, two slots sharing one window position, conflicting values or
 * commits, and trim markers that move back or change digest. A second test checks that a commit at
 * an older slot than the one holding its window position succeeds without changing that position.
 */
#include <gtest/gtest.h>

#include "engine/journal/replay.h"
#include "journal_test_support.h"

namespace qv {
namespace {

using testing::accept_record;
using testing::commit_record;
using testing::pair_value;
using testing::promise_record;

// Builds a trim marker record with decision slot d and trim slot t. Only the digest's first byte
// is set, so two markers' digests differ just when their digest0 differs.
PersistRecord trim_marker(uint64_t d, uint64_t t, uint8_t digest0 = 0) {
    PersistRecord r;
    r.kind = JournalRecordKind::trim_marker;
    r.trim_marker = {d, t, {}};
    r.trim_marker.anchor_digest[0] = digest0;
    return r;
}

// Each case applies `before` (which must succeed), then `record`.
TEST(ApplyAcceptorRecordTest, LiveRulesNameTheirErrors) {
    // far shares slot 7's window position: the second test reads window[7] back as slot far. So
    // each case that pairs 7 with far makes the two contend for one position.
    const uint64_t far = 7 + kWindowSlots;
    struct Case {
        const char* what;
        std::vector<PersistRecord> before;
        PersistRecord record;
        Error error;
    };
    // Each case gives its label for the trace, the setup records, the record under test, and the
    // error expected of it, or Error::None for success.
    const Case cases[] = {
        {"promise below the promised ballot", {promise_record(5)}, promise_record(4), Error::PromiseRegression},
        {"equal promise", {promise_record(5)}, promise_record(5), Error::None},
        {"accept at slot 0", {}, accept_record(0, pair_value(1)), Error::InvalidSlot},
        {"accept below the promised ballot", {promise_record(5)}, accept_record(3, pair_value(1), 4),
         Error::PromiseRegression},
        {"accept over an undecided older slot", {accept_record(7, pair_value(1))}, accept_record(far, pair_value(2)),
         Error::WindowOverrun},
        {"accept under a newer slot", {accept_record(far, pair_value(1))}, accept_record(7, pair_value(2)),
         Error::WindowOverrun},
        {"accept over a decided older slot", {commit_record(7, pair_value(1))}, accept_record(far, pair_value(2)),
         Error::None},
        {"other value under the same ballot", {accept_record(7, pair_value(1))}, accept_record(7, pair_value(2)),
         Error::ConflictingValue},
        {"commit at slot 0", {}, commit_record(0, pair_value(1)), Error::InvalidSlot},
        {"other decided value", {commit_record(7, pair_value(1))}, commit_record(7, pair_value(2)),
         Error::ConflictingCommit},
        {"commit under a newer slot is a no-op", {commit_record(far, pair_value(1))}, commit_record(7, pair_value(2)),
         Error::None},
        {"trim decision going back", {trim_marker(80, 70)}, trim_marker(50, 75), Error::TrimRegression},
        {"trim slot going back", {trim_marker(80, 70)}, trim_marker(90, 60), Error::TrimRegression},
        {"same decision, other digest", {trim_marker(80, 70)}, trim_marker(80, 70, 1), Error::TrimRegression},
        {"same decision repeated", {trim_marker(80, 70)}, trim_marker(80, 70), Error::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state per case keeps one case's records from reaching the next.
        auto state = std::make_unique<AcceptorState>();
        // An ASSERT inside this loop ends the whole test, not only this case, when a setup record
        // fails.
        for (const PersistRecord& r : c.before) ASSERT_TRUE(apply_acceptor_record(*state, r));
        Status st = apply_acceptor_record(*state, c.record);
        if (c.error == Error::None) {
            EXPECT_TRUE(st) << error_name(st.error());
        } else {
            // Failure is asserted first, so a case that wrongly succeeds stops before error() is
            // compared.
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), c.error);
        }
    }
}

// Commit at far, then at 7. The second commit succeeds, yet the position keeps slot far and value
// 1 rather than taking slot 7 and value 2.
TEST(ApplyAcceptorRecordTest, CommitUnderANewerSlotLeavesTheWindowAlone) {
    auto state = std::make_unique<AcceptorState>();
    const uint64_t far = 7 + kWindowSlots;
    ASSERT_TRUE(apply_acceptor_record(*state, commit_record(far, pair_value(1))));
    ASSERT_TRUE(apply_acceptor_record(*state, commit_record(7, pair_value(2))));
    EXPECT_EQ(state->window[7].slot, far);
    EXPECT_TRUE(paxos_value_equal(state->window[7].decided_value, pair_value(1)));
}

}  // namespace
}  // namespace qv
