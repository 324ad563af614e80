// The checker of the crash test must itself see each kind of damage, or a
// clean run of the crash test proves nothing.
#include "tests/crash/crash_ledger.h"

#include <gtest/gtest.h>

#include "tests/crash/crash_rows.h"

namespace qv::test {
namespace {

ObservedRow good(int64_t key) { return {row_value(key), 1}; }

// Earlier rounds settled 1 as present and 2 as absent; this round announced
// an acknowledged write of 10 and 11 and an unacknowledged one of 20 and 21.
struct LedgerCase {
    const char* name;
    std::map<int64_t, ObservedRow> rows;
    std::vector<std::string> faults;
};

TEST(CrashLedger, ReportsEachKindOfDamage) {
    const std::vector<AnnouncedWrite> writes = {
        {WriteKind::Batch, 0, 0, {10, 11}, true},
        {WriteKind::Idempotent, 4, 7, {20, 21}, false},
    };
    const LedgerCase cases[] = {
        {"intact, the last write lost", {{1, good(1)}, {10, good(10)}, {11, good(11)}}, {}},
        {"intact, the last write kept",
         {{1, good(1)}, {10, good(10)}, {11, good(11)}, {20, good(20)}, {21, good(21)}},
         {}},
        {"an earlier row lost", {{10, good(10)}, {11, good(11)}}, {"key 1 was lost"}},
        {"a settled-absent row back", {{1, good(1)}, {2, good(2)}, {10, good(10)}, {11, good(11)}},
         {"key 2 is present but was never written"}},
        {"an unannounced row", {{1, good(1)}, {10, good(10)}, {11, good(11)}, {12, good(12)}},
         {"key 12 is present but was never written"}},
        {"a row twice", {{1, {row_value(1), 2}}, {10, good(10)}, {11, good(11)}}, {"key 1 is present 2 times"}},
        {"a wrong value", {{1, good(1)}, {10, {row_value(11), 1}}, {11, good(11)}}, {"key 10 has a wrong value"}},
        {"half an acknowledged write", {{1, good(1)}, {10, good(10)}},
         {"write 'b' of key 10 was acknowledged but 1 of its rows are missing"}},
        {"half an unacknowledged write", {{1, good(1)}, {10, good(10)}, {11, good(11)}, {21, good(21)}},
         {"write 'i' of key 20 is partly present: 1 of 2 rows"}},
    };
    for (const LedgerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Ledger ledger;
        ledger.settle({{1, good(1)}}, {{WriteKind::Plain, 0, 0, {1}, true}, {WriteKind::Plain, 0, 0, {2}, false}});
        EXPECT_EQ(ledger.check(c.rows, writes), c.faults);
    }
}

TEST(CrashLedger, RoundLogTiesAcknowledgementsToTheLastWrite) {
    RoundLog log;
    // Lines may arrive split anywhere.
    EXPECT_EQ(log.feed("R\nS 4\nA i 4 7 20 21\nK\nA p 0 0 2"), std::nullopt);
    EXPECT_TRUE(log.ready());
    EXPECT_EQ(log.writes().size(), 1u);
    EXPECT_EQ(log.feed("2\n"), std::nullopt);
    ASSERT_EQ(log.writes().size(), 2u);
    EXPECT_EQ(log.writes()[1].keys, std::vector<int64_t>{22});
    EXPECT_FALSE(log.writes()[1].acknowledged);
    const AnnouncedWrite* session_write = log.last_of_kind(WriteKind::Idempotent);
    ASSERT_EQ(session_write, &log.writes()[0]);
    EXPECT_EQ(session_write->session, 4u);
    EXPECT_EQ(session_write->sequence, 7u);
    EXPECT_EQ(session_write->keys, (std::vector<int64_t>{20, 21}));
    EXPECT_TRUE(session_write->acknowledged);
    EXPECT_EQ(log.last_of_kind(WriteKind::Live), nullptr);

    EXPECT_EQ(log.feed("K\n"), std::nullopt);
    EXPECT_TRUE(log.writes()[1].acknowledged);
    EXPECT_EQ(log.feed("K\n"), std::optional<std::string>("acknowledgement of nothing"));
    // A bad line is reported and the lines after it still count.
    EXPECT_EQ(log.feed("A x 0 0 1\nE open returned 4: \n"),
              std::optional<std::string>("malformed line from the child: A x 0 0 1"));
    EXPECT_EQ(log.child_failure(), std::optional<std::string>("open returned 4: "));
}

}  // namespace
}  // namespace qv::test
