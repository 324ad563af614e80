// Proposing a trim decision: adopted through the log when it moves the trim
// forward, and nothing proposed at all when it would not.
#include "engine/maintenance/trim_decision.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

// A decision at the newest applied slot goes through the log itself: it is chosen at slot + 1, and
// the trim marker reaches both the journal and the core within the same call.
TEST(TrimDecision, AdoptedThroughTheLogWhenItMovesTheTrimForward) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    const uint64_t slot = e->applied.applied_slot;
    // A nonzero anchor, so the check below tells the proposed digest apart from a default one.
    Digest anchor{};
    anchor[0] = 7;
    ASSERT_TRUE(propose_trim_decision(*e, slot, anchor));
    EXPECT_EQ(e->trim.trim_slot, slot);
    EXPECT_EQ(e->trim.decision_slot, slot + 1);
    EXPECT_EQ(e->trim.anchor_digest, anchor);
    EXPECT_EQ(e->trim.configuration_id, e->configuration_id);
    EXPECT_EQ(e->journal->trim_marker.trim_slot, slot);
    EXPECT_EQ(e->core->trim_marker.trim_slot, slot);
}

TEST(TrimDecision, ProposesNothingWhenItCannotOrNeedNot) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> arrange;
        bool ask_trimmed_slot;          // else the newest applied slot
        std::optional<Error> expected;  // none: success without a proposal
    };
    const Case cases[] = {
        {"the trim already reaches the slot", [](Engine&) {}, true, std::nullopt},
        {"slots the core started are unapplied", [](Engine& e) { e.applied.applied_slot--; }, false, std::nullopt},
        {"a stop sign is awaited", [](Engine& e) { e.core->stop_values_held = true; }, false, Error::LogSealed},
        {"the log is sealed", [](Engine& e) { e.core->sealed = true; }, false, Error::LogSealed},
        {"a failed engine", [](Engine& e) { e.failed = true; }, false, Error::StorageFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        // Each case starts from an adopted trim one slot behind the applied slot, plus one more
        // write, so a proposal at the newest applied slot would move the trim forward.
        ASSERT_TRUE(propose_trim_decision(*e, e->applied.applied_slot - 1, Digest{}));
        ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
        // The trim, the core's next slot and the TRIM file are kept as they stand: every case,
        // failing or not, must leave all three unchanged, which shows nothing was proposed.
        const TrimState adopted = e->trim;
        const uint64_t next_slot = e->core->next_slot;
        const std::string trim_file = read_text(dir / "data/consensus/TRIM");
        // In the unapplied case the arrangement lowers applied_slot only after `wanted` is taken,
        // so `wanted` names a slot the core started but has not applied.
        uint64_t wanted = c.ask_trimmed_slot ? adopted.trim_slot : e->applied.applied_slot;
        AppliedState applied = e->applied;
        c.arrange(*e);
        Status st = propose_trim_decision(*e, wanted, Digest{});
        if (c.expected) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), *c.expected);
        } else {
            EXPECT_TRUE(st);
        }
        EXPECT_EQ(e->core->next_slot, next_slot);
        EXPECT_EQ(e->trim, adopted);
        EXPECT_EQ(read_text(dir / "data/consensus/TRIM"), trim_file);
        // Undo every arrangement so the engine closes as an ordinary one.
        e->applied = applied;
        e->failed = false;
        e->core->sealed = false;
        e->core->stop_values_held = false;
    }
}

}  // namespace
}  // namespace qv::test
