// Numbered sessions: sequence verdicts, replays that write nothing, expiry,
// ids across reopens, and the meta rows they rest on.
#include "engine/sql/sessions.h"

#include "engine/sql/live_transaction.h"
#include "tests/transactions/transactions_fixture.h"

namespace qv::test {
namespace {

// Each test starts with the table and no sessions yet, which is why the session counter still
// reads 0 in a fresh test.
class Sessions : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(write("create table t(id integer primary key, v text unique)"));
    }
    // On failure, the expectation records it and 0 is returned, an id that names no session.
    uint64_t open_session() {
        auto id = create_session(*e);
        EXPECT_TRUE(id) << error_name(id.error());
        return id ? *id : 0;
    }
    // ifnull prints a missing last sequence or change count as null, so a fresh session reads
    // 1|null|null|slot.
    std::string row_of(uint64_t id) {
        std::string sql = "select next_sequence, ifnull(last_sequence, 'null'), ifnull(last_changes, 'null'), "
                          "last_activity_slot from __qavel_sessions where id = " +
                          std::to_string(id);
        return one(sql.c_str());
    }
};

TEST_F(Sessions, ARepeatedWriteReplaysItsCountWithoutWritingAgain) {
    uint64_t s = open_session();
    auto first = exec_idempotent(*e, s, 1, "insert into t(v) values ('a'), ('b'), ('c')");
    ASSERT_TRUE(first) << error_name(first.error());
    EXPECT_EQ(first->changes, 3u);  // the session's own rows are not counted
    EXPECT_FALSE(first->replayed);

    // The snapshots taken before the repeats show that they write nothing: no slot, no payload
    // file and no change to the session row.
    uint64_t slot = e->applied.applied_slot;
    size_t payloads = payload_files();
    std::string row = row_of(s);
    for (int attempt = 0; attempt < 2; attempt++) {
        auto again = exec_idempotent(*e, s, 1, "insert into t(v) values ('a'), ('b'), ('c')");
        ASSERT_TRUE(again) << error_name(again.error());
        EXPECT_TRUE(again->replayed);
        EXPECT_EQ(again->changes, 3u);
    }
    EXPECT_EQ(e->applied.applied_slot, slot);
    EXPECT_EQ(payload_files(), payloads);
    EXPECT_EQ(row_of(s), row);
    EXPECT_EQ(one("select count(*) from t"), "3");

    // The record is part of the image: a reopened engine replays it too.
    ASSERT_NO_FATAL_FAILURE(reopen());
    // After reopen, even different SQL under the same sequence replays the stored count, and x is
    // never inserted, so the SQL text is not compared.
    auto after = exec_idempotent(*e, s, 1, "insert into t(v) values ('x')");
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->replayed);
    EXPECT_EQ(after->changes, 3u);
    EXPECT_EQ(one("select count(*) from t"), "3");
}

TEST_F(Sessions, SequenceVerdictsFollowTheSessionRow) {
    uint64_t s = open_session();
    struct Case {
        uint64_t sequence;
        bool written_before;  // sequence 1 already accepted
        Error expected;       // Error::None: proceed or replay
        bool replay;
    };
    // Sequence 0 has expired from the start, and any sequence past the next expected one is a gap.
    // Once 1 is written, it replays with its count of 1, and 2 proceeds.
    const Case cases[] = {
        {0, false, Error::ResultExpired, false},
        {2, false, Error::SequenceGap, false},
        {UINT64_MAX, false, Error::SequenceGap, false},
        {1, false, Error::None, false},
        {1, true, Error::None, true},
        {0, true, Error::ResultExpired, false},
        {3, true, Error::SequenceGap, false},
        {2, true, Error::None, false},
    };
    bool written = false;
    for (const Case& c : cases) {
        // Sequence 1 is written once, before the first case that needs it; the cases are ordered
        // so that all cases without it come first.
        if (c.written_before && !written) {
            ASSERT_TRUE(exec_idempotent(*e, s, 1, "insert into t(v) values ('one')"));
            written = true;
        }
        for (bool closed : {false, true}) {
            SCOPED_TRACE(testing::Message() << "sequence " << c.sequence << (c.written_before ? " after 1" : "")
                                            << (closed ? " on a short-lived connection" : ""));
            // The second check of each case runs after the write connection was closed with a
            // checkpoint, and must give the same verdict.
            if (closed) close_write_connection(e->sql, WalOnClose::checkpoint);
            auto check = check_session_sequence(*e, s, c.sequence);
            if (c.expected != Error::None) {
                ASSERT_FALSE(check);
                EXPECT_EQ(check.error(), c.expected);
                continue;
            }
            ASSERT_TRUE(check) << error_name(check.error());
            EXPECT_EQ(check->verdict, c.replay ? SequenceVerdict::replay : SequenceVerdict::proceed);
            EXPECT_EQ(check->stored_changes, c.replay ? 1u : 0u);
        }
    }
    ASSERT_TRUE(exec_idempotent(*e, s, 2, "insert into t(v) values ('two')"));
    // After sequence 2, the row shows next_sequence 3, last_sequence 2, one change, and activity
    // at the current write_seq.
    EXPECT_EQ(row_of(s), "3|2|1|" + one("select value from __qavel_meta where key = 'write_seq'"));
}

TEST_F(Sessions, IdsThatNameNoSessionAreUnknown) {
    uint64_t s = open_session();
    // Id 0, the next id not yet issued, ids from kFirstUnusableSessionId upward and the largest
    // value all name no session. Neither check nor write touches the table.
    for (uint64_t id : {uint64_t(0), s + 1, kFirstUnusableSessionId, kFirstUnusableSessionId + s, UINT64_MAX}) {
        SCOPED_TRACE(id);
        auto check = check_session_sequence(*e, id, 1);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error(), Error::UnknownSession);
        auto write = exec_idempotent(*e, id, 1, "insert into t(v) values ('never')");
        ASSERT_FALSE(write);
        EXPECT_EQ(write.error(), Error::UnknownSession);
    }
    EXPECT_EQ(one("select count(*) from t"), "0");
}

TEST_F(Sessions, AFailedWriteLeavesTheSequenceFreeForARetry) {
    uint64_t s = open_session();
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('taken')"));
    std::string row = row_of(s);
    // The second statement hits the unique value, so the whole script is undone, new included, and
    // the session row is untouched.
    auto refused = exec_idempotent(*e, s, 1, "insert into t(v) values ('new'); insert into t(v) values ('taken')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::SqliteError);
    EXPECT_EQ(row_of(s), row);
    EXPECT_EQ(one("select count(*) from t"), "1");

    // Because nothing was recorded, sequence 1 is still free and runs as a new write, not a
    // replay.
    auto retried = exec_idempotent(*e, s, 1, "insert into t(v) values ('new')");
    ASSERT_TRUE(retried) << error_name(retried.error());
    EXPECT_FALSE(retried->replayed);
    EXPECT_EQ(one("select count(*) from t"), "2");
}

// The call binds no parameters: a statement that takes one would run with
// NULL in its place and report success.
TEST_F(Sessions, AStatementWithParametersIsRefusedAndWritesNothing) {
    uint64_t s = open_session();
    std::string row = row_of(s);
    // Positional, named and numbered parameters are each refused, even in a later statement or
    // after a comment. The earlier statement's insert is not kept.
    for (const char* script : {"insert into t(v) values (?)", "insert into t(v) values (:v)",
                               "insert into t(v) values ('first'); insert into t(v) values (?1)",
                               "insert into t(v) values ('first'); -- comment\n select ?2"}) {
        SCOPED_TRACE(script);
        auto refused = exec_idempotent(*e, s, 1, script);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::ParameterCountMismatch);
        EXPECT_EQ(row_of(s), row);
        EXPECT_EQ(one("select count(*) from t"), "0");
    }
    // Comments, blank statements and several statements without parameters run.
    auto ran = exec_idempotent(*e, s, 1, " -- leading comment\n insert into t(v) values ('a');; insert into t(v) "
                                         "values ('b') ; /* trailing */ ");
    // Leading and trailing comments and empty statements between semicolons are skipped; the two
    // inserts give two changes.
    ASSERT_TRUE(ran) << error_name(ran.error());
    EXPECT_EQ(ran->changes, 2u);
    EXPECT_EQ(one("select group_concat(v) from (select v from t order by v)"), "a,b");
}

TEST_F(Sessions, IdsKeepGrowingAcrossReopenAndExpiry) {
    int64_t seq_before = *read_meta_int(*e, "write_seq");
    uint64_t a = open_session();
    uint64_t b = open_session();
    EXPECT_EQ(b, a + 1);
    // Each creation is a write that advances write_seq by one, and the new row records that value
    // as its activity.
    EXPECT_EQ(*read_meta_int(*e, "write_seq"), seq_before + 2);
    EXPECT_EQ(row_of(b), "1|null|null|" + std::to_string(seq_before + 2));

    ASSERT_NO_FATAL_FAILURE(reopen());
    uint64_t c = open_session();
    EXPECT_EQ(c, b + 1);
    // Expiry and a reopen do not reuse ids: the next one is c + 1, and session_counter holds it.
    ASSERT_TRUE(engine_expire_sessions(*e, 0));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(open_session(), c + 1);
    EXPECT_EQ(*read_meta_int(*e, "session_counter"), int64_t(c + 1));
}

TEST_F(Sessions, ExpiryKeepsTheSessionsActiveWithinTheRetainedWrites) {
    uint64_t s1 = open_session();
    uint64_t s2 = open_session();
    uint64_t s3 = open_session();
    ASSERT_TRUE(exec_idempotent(*e, s1, 1, "insert into t(v) values ('x')"));  // s1 is now the latest

    // A retain this large would overflow a signed subtraction.
    uint64_t slot = e->applied.applied_slot;
    auto none = engine_expire_sessions(*e, UINT64_MAX);
    ASSERT_TRUE(none) << error_name(none.error());
    EXPECT_EQ(none->changes, 0u);
    EXPECT_EQ(e->applied.applied_slot, slot + 1);  // a write even when nothing goes

    // Activity: s2 at write_seq - 2, s3 at write_seq - 1, s1 at write_seq.
    auto keep_two = engine_expire_sessions(*e, 1);
    ASSERT_TRUE(keep_two);
    // Retain 1 removes only s2, the oldest. Retain 0 then removes s3 and keeps s1, whose activity
    // is the latest.
    EXPECT_EQ(keep_two->changes, 1u);
    auto keep_latest = engine_expire_sessions(*e, 0);
    ASSERT_TRUE(keep_latest);
    EXPECT_EQ(keep_latest->changes, 1u);
    EXPECT_EQ(one("select group_concat(id) from __qavel_sessions"), std::to_string(s1));
    for (uint64_t gone : {s2, s3}) {
        auto check = check_session_sequence(*e, gone, 1);
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error(), Error::UnknownSession);
    }
    // s1 survived, so its next sequence, 2, proceeds.
    EXPECT_TRUE(exec_idempotent(*e, s1, 2, "insert into t(v) values ('y')"));
}

TEST_F(Sessions, ADamagedCounterRowRefusesCreation) {
    // The counter rows here are missing, non-numeric text, null, padded with a trailing space,
    // negative, the largest int64, or past int64; each one must be refused.
    const char* damage[] = {
        "delete from main.__qavel_meta where key = 'session_counter'",
        "update main.__qavel_meta set value = 'seven' where key = 'session_counter'",
        "update main.__qavel_meta set value = null where key = 'session_counter'",
        "update main.__qavel_meta set value = '12 ' where key = 'session_counter'",
        "update main.__qavel_meta set value = '-1' where key = 'session_counter'",
        "update main.__qavel_meta set value = '9223372036854775807' where key = 'session_counter'",
        "update main.__qavel_meta set value = '99999999999999999999' where key = 'session_counter'",
    };
    for (const char* sql : damage) {
        SCOPED_TRACE(sql);
        // The damage is written as a plain script with no session key.
        ASSERT_TRUE(execute_write(*e, false, WriteRequest::of_script(sql), SessionKey{}, nullptr));
        uint64_t slot = e->applied.applied_slot;
        auto id = create_session(*e);
        ASSERT_FALSE(id);
        // Creation is refused with MetaMissing and writes nothing.
        EXPECT_EQ(id.error(), Error::MetaMissing);
        EXPECT_EQ(e->applied.applied_slot, slot);
        // The repair sets the counter to 4 and clears the sessions, so the next id is 5 and each
        // damage case starts from the same state.
        ASSERT_TRUE(execute_write(*e, false,
                                  WriteRequest::of_script("insert or replace into main.__qavel_meta values "
                                                          "('session_counter', '4');"
                                                          "delete from main.__qavel_sessions"),
                                  SessionKey{}, nullptr));
        auto fixed = create_session(*e);
        ASSERT_TRUE(fixed);
        EXPECT_EQ(*fixed, 5u);
    }
}

TEST_F(Sessions, ARoleWithoutWritesCannotCreateOne) {
    uint64_t before = e->applied.applied_slot;
    e->capabilities.serves_writes = false;
    // The refusal writes nothing and leaves the counter at 0.
    EXPECT_EQ(error_of(create_session(*e)), Error::RoleCannotWrite);
    e->capabilities.serves_writes = true;
    EXPECT_EQ(e->applied.applied_slot, before);
    EXPECT_EQ(*read_meta_int(*e, "session_counter"), 0);
}

TEST_F(Sessions, SessionWritesWaitForAnOpenLiveTransaction) {
    uint64_t s = open_session();
    ASSERT_TRUE(live_begin(*e));
    EXPECT_EQ(error_of(create_session(*e)), Error::TransactionOpen);
    EXPECT_EQ(error_of(engine_expire_sessions(*e, 0)), Error::TransactionOpen);
    // All three session calls wait for the live transaction. After its rollback, sequence 1 is
    // still unused and the write goes through once.
    EXPECT_EQ(error_of(exec_idempotent(*e, s, 1, "insert into t(v) values ('x')")), Error::TransactionOpen);
    ASSERT_TRUE(live_rollback(*e));
    EXPECT_TRUE(exec_idempotent(*e, s, 1, "insert into t(v) values ('x')"));
    EXPECT_EQ(one("select count(*) from t"), "1");
}

}  // namespace
}  // namespace qv::test
