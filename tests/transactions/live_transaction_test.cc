// Live transactions: savepoints and what a commit keeps and reports,
// statements that end the transaction, refusals around an open one, and a
// transaction lost at close.
#include "engine/sql/live_transaction.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/sql/sessions.h"
#include "tests/transactions/transactions_fixture.h"

namespace qv::test {
namespace {

// Each test starts with a fresh table whose v column is unique text. values() orders rows by id,
// so it lists them in insert order.
class Live : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(write("create table t(id integer primary key, v text unique)"));
    }
    // run hands live_exec a statement with no bound values; the overload without rows discards any
    // result rows.
    Result<LiveExecOutcome> run(const char* sql, CollectedRows& rows) {
        SqlStatement statement{sql, std::strlen(sql), nullptr, 0};
        return live_exec(*e, statement, rows);
    }
    Result<LiveExecOutcome> run(const char* sql) {
        CollectedRows rows;
        return run(sql, rows);
    }
    void insert(const std::string& values) {
        std::string sql = "insert into t(v) values " + values;
        auto out = run(sql.c_str());
        ASSERT_TRUE(out) << sql << ": " << error_name(out.error());
    }
    // apply runs one step of the mini-language described in the case struct below. A step marked
    // as refused must fail with SqliteError; any other step must succeed.
    void apply(std::string step) {
        bool refused = step[0] == '!';
        if (refused) step.erase(0, 1);
        if (step[0] == '+') {
            std::string rows;
            // This splits the list on commas into a values clause. For "+b,c", start 1 yields
            // ('b'), start 3 yields , ('c'), and start 5 ends the loop. A lone "+" yields one
            // empty string.
            for (size_t start = 1; start <= step.size();) {
                size_t end = std::min(step.find(',', start), step.size());
                rows += (rows.empty() ? "('" : ", ('") + step.substr(start, end - start) + "')";
                start = end + 1;
            }
            ASSERT_NO_FATAL_FAILURE(insert(rows));
            return;
        }
        // The number after the letter is the savepoint index; any letter other than s or r is
        // taken as a release.
        uint32_t index = uint32_t(std::stoul(step.substr(1)));
        Status st = step[0] == 's'   ? live_savepoint(*e, index)
                    : step[0] == 'r' ? live_rollback_to_savepoint(*e, index)
                                     : live_release_savepoint(*e, index);
        EXPECT_EQ(error_of(st), refused ? Error::SqliteError : Error::None) << step;
    }
    // group_concat over no rows is NULL, so ifnull turns an empty table into the empty string.
    std::string values() { return one("select ifnull(group_concat(v, ','), '') from (select v from t order by id)"); }
};

TEST_F(Live, ACommitKeepsAndCountsOnlyWhatNoRollbackUndid) {
    struct Case {
        const char* name;
        // "+x,y" inserts rows x and y; "sN" sets savepoint N, "rN" rolls back
        // to it, "lN" releases it; a leading '!' expects SQLite to refuse.
        std::vector<std::string> steps;
        std::string kept;
    };
    // In "same index nested", r5 goes back to the inner savepoint 5 and undoes b, and l5 releases
    // it. The final r5 returns to the outer savepoint, undoing a and c, so nothing is kept. In
    // "inner gone", r1 also discards savepoint 2, so rolling back to it or releasing it is
    // refused.
    const Case cases[] = {
        {"no savepoint", {"+a", "+b,c"}, "a,b,c"},
        {"rolled back to", {"+a", "s3", "+b,c", "r3", "+d"}, "a,d"},
        {"rolled back twice to the same", {"s1", "+a", "r1", "+b", "r1", "+c"}, "c"},
        {"released", {"+a", "s3", "+b", "l3", "+c"}, "a,b,c"},
        {"inner released, outer rolled back", {"+a", "s1", "+b", "s2", "+c", "l2", "+d", "r1", "+e"}, "a,e"},
        {"inner rolled back, outer released", {"s1", "+a", "s2", "+b,c", "r2", "+d", "l1"}, "a,d"},
        {"inner gone with the outer's rollback", {"s1", "+a", "s2", "+b", "r1", "+c", "!r2", "!l2"}, "c"},
        {"same index nested", {"s5", "+a", "s5", "+b", "r5", "l5", "+c", "r5"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the table through an ordinary write makes each case start empty. That write is
        // committed before the live transaction begins, so it is not among the changes counted.
        ASSERT_NO_FATAL_FAILURE(write("delete from t"));
        ASSERT_TRUE(live_begin(*e));
        for (const std::string& step : c.steps) ASSERT_NO_FATAL_FAILURE(apply(step));
        EXPECT_TRUE(live_active(*e));
        uint64_t slot = e->applied.applied_slot;
        auto committed = live_commit(*e);
        ASSERT_TRUE(committed) << error_name(committed.error());
        EXPECT_FALSE(live_active(*e));
        // Each commit takes exactly one slot, and changes equals the rows kept, so inserts that a
        // rollback undid are not counted. For "a,d" the count is 1 comma + 1 = 2.
        EXPECT_EQ(committed->slot, slot + 1);
        EXPECT_EQ(values(), c.kept);
        uint64_t rows = c.kept.empty() ? 0 : uint64_t(std::count(c.kept.begin(), c.kept.end(), ',') + 1);
        EXPECT_EQ(committed->changes, rows);
    }
    // What the commits kept is in the log, not only in the image.
    std::string before = values();
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(values(), before);
}

TEST_F(Live, AStatementThatEndsTheTransactionLeavesNoneOpen) {
    ASSERT_NO_FATAL_FAILURE(
        write("create trigger stop before insert on t when new.v = 'stop' begin select raise(rollback, 'halt'); end"));
    ASSERT_TRUE(live_begin(*e));
    ASSERT_NO_FATAL_FAILURE(insert("('a')"));
    ASSERT_TRUE(live_savepoint(*e, 1));
    auto ended = run("insert into t(v) values ('stop')");
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), Error::SqliteError);
    EXPECT_EQ(e->sql.last_sql_error.message(), "halt");
    // After that, each call that needs a transaction reports NoTransaction rather than acting on
    // one that is gone.
    EXPECT_FALSE(live_active(*e));
    EXPECT_EQ(error_of(live_commit(*e)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_savepoint(*e, 1)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_rollback(*e)), Error::NoTransaction);
    EXPECT_EQ(values(), "");
    // The engine writes on as if the transaction had never begun.
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('b')"));
    ASSERT_TRUE(live_begin(*e));
    ASSERT_NO_FATAL_FAILURE(insert("('c')"));
    auto committed = live_commit(*e);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->changes, 1u);
    EXPECT_EQ(values(), "b,c");
}

TEST_F(Live, AFailingStatementUndoesOnlyItself) {
    ASSERT_TRUE(live_begin(*e));
    ASSERT_NO_FATAL_FAILURE(insert("('a'), ('b')"));
    const char* refused[] = {
        "insert into t(v) values ('c'), ('a')",  // unique violated
        "commit",                                // may not end the transaction
        "savepoint mine",
        "select * from __qavel_meta",            // reserved name
        "pragma journal_mode = delete",
        "no such statement",
    };
    for (const char* sql : refused) {
        EXPECT_FALSE(run(sql)) << sql;
        EXPECT_TRUE(live_active(*e)) << sql;
    }
    ASSERT_NO_FATAL_FAILURE(insert("('d')"));
    auto committed = live_commit(*e);
    ASSERT_TRUE(committed) << error_name(committed.error());
    // There are three changes: a and b from the first insert, and d. The refused statements add
    // nothing.
    EXPECT_EQ(committed->changes, 3u);
    EXPECT_EQ(values(), "a,b,d");
}

TEST_F(Live, StatementsReportTheirOwnChangesRowidAndRows) {
    ASSERT_TRUE(live_begin(*e));
    CollectedRows rows;
    auto inserted = run("insert into t(v) values ('a'), ('b') returning id, upper(v)", rows);
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->changes, 2u);
    EXPECT_TRUE(inserted->rowid_changed);
    // The table is empty, so the two rows get ids 1 and 2, and the last rowid is 2. The returned
    // rows are collected, and row 1, cell 1 holds upper('b').
    EXPECT_EQ(inserted->last_insert_rowid, 2);
    ASSERT_TRUE(rows.has_rows);
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(rows.rows[1].cells[1].payload.bytes.data),
                               rows.rows[1].cells[1].payload.bytes.length),
              "B");

    CollectedRows none;
    auto updated = run("update t set v = v || '!'", none);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->changes, 2u);
    // An update inserts nothing, so rowid_changed is false and last_insert_rowid is 0, even though
    // the earlier insert set 2: these fields describe this statement only.
    EXPECT_FALSE(updated->rowid_changed);
    EXPECT_EQ(updated->last_insert_rowid, 0);
    EXPECT_FALSE(none.has_rows);
    // Reads on the write connection see the open transaction.
    EXPECT_EQ(values(), "a!,b!");
    // Rolling back discards both the insert and the update.
    ASSERT_TRUE(live_rollback(*e));
    EXPECT_EQ(values(), "");
}

// A commit with no statements still takes a slot and records the transaction's batch id as the
// last one written.
TEST_F(Live, AnEmptyCommitStillWrites) {
    ASSERT_TRUE(live_begin(*e));
    uint64_t slot = e->applied.applied_slot;
    auto committed = live_commit(*e);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->changes, 0u);
    EXPECT_EQ(e->applied.applied_slot, slot + 1);
    EXPECT_EQ(e->applied.last_write_batch_id, e->live_batch_id);
}

TEST_F(Live, OtherWritesAreRefusedWhileOneIsOpen) {
    ASSERT_TRUE(live_begin(*e));
    ASSERT_NO_FATAL_FAILURE(insert("('mine')"));
    // The session is created only after the commit, when writes are allowed again.
    uint64_t session = 0;
    // A second begin, a plain write and both session calls are refused while the transaction is
    // open, and the transaction survives the refusals.
    EXPECT_EQ(error_of(live_begin(*e)), Error::TransactionOpen);
    EXPECT_EQ(error_of(write_sql(*e, "insert into t(v) values ('other')")), Error::TransactionOpen);
    EXPECT_EQ(error_of(create_session(*e)), Error::TransactionOpen);
    EXPECT_EQ(error_of(engine_expire_sessions(*e, 0)), Error::TransactionOpen);
    EXPECT_TRUE(live_active(*e));
    auto committed = live_commit(*e);
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->changes, 1u);
    auto created = create_session(*e);
    ASSERT_TRUE(created);
    session = *created;
    EXPECT_TRUE(exec_idempotent(*e, session, 1, "insert into t(v) values ('other')"));
    EXPECT_EQ(values(), "mine,other");
}

TEST_F(Live, ATransactionOpenAtCloseIsLost) {
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('kept')"));
    ASSERT_TRUE(live_begin(*e));
    // Enough rows to spill pages into the WAL before any commit.
    ASSERT_TRUE(run("with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
                    "insert into t(v) select printf('%0500d', i) from n"));
    // Twenty thousand 500-digit rows and an open savepoint are left pending when the engine is
    // reopened.
    ASSERT_TRUE(live_savepoint(*e, 1));
    EngineHeads before = heads(*e);
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_FALSE(live_active(*e));
    // The reopen finds no transaction, and the log head has not moved. Only the row written before
    // begin remains, and the database passes its integrity check. Writes after it last across
    // another reopen.
    EXPECT_EQ(heads(*e).chain_head, before.chain_head);
    EXPECT_EQ(values(), "kept");
    EXPECT_EQ(one("pragma integrity_check"), "ok");
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('next')"));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(values(), "kept,next");
}

TEST_F(Live, ALargeTransactionSurvivesTheReopen) {
    const char* fill =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 8000) "
        "insert into t(v) select printf('%s-%0500d', ?1, i) from n";
    // Prefixes a and c each add 8000 rows, while b's 8000 rows are rolled back to savepoint 0. The
    // ids are a plain integer primary key, so c reuses ids 8001 to 16000.
    ASSERT_TRUE(live_begin(*e));
    // Pages spill into the WAL before the commit, and some are written again
    // after the rollback to the savepoint.
    for (const char* prefix : {"a", "b", "c"}) {
        TypedValue p = TypedValue::of_text(prefix, 1);
        if (*prefix == 'b') {
            ASSERT_TRUE(live_savepoint(*e, 0));
        }
        CollectedRows rows;
        auto out = live_exec(*e, {fill, std::strlen(fill), &p, 1}, rows);
        ASSERT_TRUE(out) << error_name(out.error());
        if (*prefix == 'b') {
            ASSERT_TRUE(live_rollback_to_savepoint(*e, 0));
        }
    }
    ASSERT_TRUE(run("update t set v = 'x' || v where id % 7 = 0"));
    auto committed = live_commit(*e);
    ASSERT_TRUE(committed) << error_name(committed.error());
    // The count is 16000 inserts plus the update of every seventh id among 1 to 16000, which is
    // 16000 / 7 = 2285 rows. The rolled-back rows are not counted.
    EXPECT_EQ(committed->changes, 16000u + 16000u / 7);
    // The digest is compared after reopen, so the committed data, spilled pages included, must
    // come back whole.
    std::string digest = one("select count(*), sum(length(v)), count(distinct substr(v, 1, 2)) from t");
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(one("select count(*), sum(length(v)), count(distinct substr(v, 1, 2)) from t"), digest);
    EXPECT_EQ(one("pragma integrity_check"), "ok");
}

// A rolled-back transaction leaves spilled pages in the WAL that the next
// write overwrites; what that write captures must still rebuild the image.
TEST_F(Live, WritesAfterARolledBackSpillRebuildTheSameImage) {
    const char* fill =
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "insert into t(v) select printf('%s-%0500d', ?1, i) from n";
    // The gone pass is rolled back and followed by an ordinary write of after; the kept pass is
    // committed.
    for (const char* prefix : {"gone", "kept"}) {
        ASSERT_TRUE(live_begin(*e));
        TypedValue p = TypedValue::of_text(prefix, std::strlen(prefix));
        CollectedRows rows;
        ASSERT_TRUE(live_exec(*e, {fill, std::strlen(fill), &p, 1}, rows));
        if (std::string_view(prefix) == "gone") {
            ASSERT_TRUE(live_rollback(*e));
            ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('after')"));
        } else {
            ASSERT_TRUE(live_commit(*e));
        }
    }
    std::string digest = one("select count(*), sum(length(v)), count(distinct substr(v, 1, 4)) from t");
    // There are 20000 kept rows plus after. Each kept row is kept- followed by 500 digits, 505
    // characters, plus the 5 characters of after. The four-letter prefixes are kept and afte.
    EXPECT_EQ(digest, "20001|" + std::to_string(5 + 20000 * 505) + "|2");
    EngineHeads before = heads(*e);
    e.reset();
    // With the image, its WAL and its shared-memory file removed, the reopened engine must end
    // with the same heads and the same data.
    for (const char* name : {"current.db", "current.db-wal", "current.db-shm"}) std::filesystem::remove(path + "/" + name);
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(heads(*e), before);
    EXPECT_EQ(one("select count(*), sum(length(v)), count(distinct substr(v, 1, 4)) from t"), digest);
    EXPECT_EQ(one("pragma integrity_check"), "ok");
}

TEST_F(Live, ACommitTheLogRefusesLeavesNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('kept')"));
    EngineHeads before = heads(*e);
    ASSERT_TRUE(live_begin(*e));
    // More pages than one payload may carry.
    ASSERT_NO_FATAL_FAILURE(insert("('big')"));
    // Seventy rows of a million random bytes each make the transaction too large to commit.
    ASSERT_TRUE(run("with recursive n(i) as (select 1 union all select i + 1 from n where i < 70) "
                    "insert into t(v) select randomblob(1000000) from n"));
    auto committed = live_commit(*e);
    ASSERT_FALSE(committed);
    // The refused commit ends the transaction and leaves the heads where they were before begin.
    // Row big is gone along with the blobs.
    EXPECT_EQ(committed.error(), Error::TransactionTooLarge);
    EXPECT_FALSE(live_active(*e));
    EXPECT_EQ(heads(*e), before);
    // The next call restores the image from the log before it writes.
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('next')"));
    EXPECT_EQ(values(), "kept,next");
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(values(), "kept,next");
}

// The authorizer sees a rename's old name only; the check before the commit
// catches the new one, and the whole transaction goes.
TEST_F(Live, ACommitThatBreaksTheContractIsRolledBack) {
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('kept')"));
    EngineHeads before = heads(*e);
    ASSERT_TRUE(live_begin(*e));
    ASSERT_NO_FATAL_FAILURE(insert("('dropped')"));
    // The temp table takes the reserved name only through the rename.
    ASSERT_TRUE(run("create temp table scratch(x)"));
    ASSERT_TRUE(run("alter table scratch rename to __qavel_shadow"));
    auto committed = live_commit(*e);
    ASSERT_FALSE(committed);
    // The whole transaction is undone: the connection is back in autocommit, the heads have not
    // moved, dropped is gone and the temp schema is empty again.
    EXPECT_EQ(committed.error(), Error::CaptureContractViolated);
    EXPECT_EQ(e->sql.last_sql_error.message(), "application SQL broke the capture contract");
    EXPECT_FALSE(live_active(*e));
    EXPECT_EQ(sqlite3_get_autocommit(e->sql.write_connection().value()), 1);
    EXPECT_EQ(heads(*e), before);
    EXPECT_EQ(values(), "kept");
    EXPECT_EQ(one("select count(*) from temp.sqlite_master"), "0");
    ASSERT_NO_FATAL_FAILURE(write("insert into t(v) values ('next')"));
    ASSERT_NO_FATAL_FAILURE(reopen());
    EXPECT_EQ(values(), "kept,next");
}

TEST_F(Live, BeginRefusals) {
    struct Case {
        const char* name;
        std::function<void(Engine&)> setup;
        Error expected;
    };
    // Each case breaks one condition on a freshly reopened engine. Begin must refuse and leave the
    // connection in autocommit.
    const Case cases[] = {
        {"not standalone", [](Engine& x) { x.standalone = false; }, Error::ClusterTransactionUnsupported},
        {"role without writes", [](Engine& x) { x.capabilities.serves_writes = false; }, Error::RoleCannotWrite},
        {"failed", [](Engine& x) { x.failed = true; }, Error::StorageFailed},
        {"storage ceiling reached", [](Engine& x) { x.storage_ceiling = 1; }, Error::RecoveryRetentionExceeded},
        {"write in flight", [](Engine& x) { x.in_flight.active = true; }, Error::WriteInFlight},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(reopen());
        c.setup(*e);
        EXPECT_EQ(error_of(live_begin(*e)), c.expected);
        EXPECT_FALSE(live_active(*e));
        EXPECT_EQ(sqlite3_get_autocommit(e->sql.write_connection().value()), 1);
        // This resets each of the five fields that the cases change.
        e->failed = false;
        e->in_flight.active = false;
        e->standalone = true;
        e->capabilities.serves_writes = true;
        e->storage_ceiling = kStandaloneStorageCeiling;
    }
}

TEST_F(Live, CallsWithoutATransaction) {
    EXPECT_EQ(error_of(run("insert into t(v) values ('x')")), Error::NoTransaction);
    EXPECT_EQ(error_of(live_savepoint(*e, 1)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_release_savepoint(*e, 1)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_rollback_to_savepoint(*e, 1)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_commit(*e)), Error::NoTransaction);
    EXPECT_EQ(error_of(live_rollback(*e)), Error::NoTransaction);

    ASSERT_TRUE(live_begin(*e));
    // Savepoint 9 was never set. SQLite's message names it qv_sp_9, the name this index is given.
    EXPECT_EQ(error_of(live_release_savepoint(*e, 9)), Error::SqliteError);
    EXPECT_NE(e->sql.last_sql_error.message().find("qv_sp_9"), std::string_view::npos);
    e->failed = true;  // a failed engine refuses, and the transaction stays
    EXPECT_EQ(error_of(run("insert into t(v) values ('x')")), Error::StorageFailed);
    EXPECT_EQ(error_of(live_commit(*e)), Error::StorageFailed);
    EXPECT_TRUE(live_active(*e));
    // The refusals left the transaction open, so rollback still succeeds once the flag is cleared.
    e->failed = false;
    EXPECT_TRUE(live_rollback(*e));
}

}  // namespace
}  // namespace qv::test
