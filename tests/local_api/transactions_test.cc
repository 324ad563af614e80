// Batch and live transactions through a local connection: what a commit
// keeps and reports, and how refused calls reach the handle.
#include <cstring>
#include <string>

#include "engine/api/local_call.h"
#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

// The errors every call shares when there is no live transaction, or when one is open.
const HandleError kNoTransaction{StatusCode::Misuse, ErrorCategory::Misuse, "NoTransaction"};
const HandleError kTransactionOpen{StatusCode::Misuse, ErrorCategory::Misuse, "TransactionOpen"};

struct BatchClose {
    // Closes the batch when its BatchPtr goes out of scope, whether or not it was committed.
    void operator()(TxBatch* b) const { qavelbase_tx_close(b); }
};
using BatchPtr = std::unique_ptr<TxBatch, BatchClose>;

class Transactions : public LocalConnection {
protected:
    void SetUp() override {
        LocalConnection::SetUp();
        script("create table t(id integer primary key, v not null)");
    }

    BatchPtr begin() {
        TxBatch* b = nullptr;
        // EXPECT lets the test continue with a null batch if begin fails.
        EXPECT_EQ(qavelbase_begin(h_, &b), StatusCode::Ok);
        return BatchPtr(b);
    }

    StatusCode live(const char* sql, CExecResult* out = nullptr) {
        // A live exec with no parameters and no returning rows.
        return qavelbase_live_exec(h_, sql, nullptr, 0, out, nullptr);
    }
};

TEST_F(Transactions, BatchWritesNothingBeforeCommitAndKeepsItsOwnCopies) {
    BatchPtr batch = begin();
    std::string text = "first";
    // The text parameter points into the std::string, which is overwritten after queuing.
    CValue params[2] = {integer(1), bytes(3, text.data(), text.size())};
    ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t values (?1, ?2)", params, 2), StatusCode::Ok);
    // As with exec, only the first statement of the text is queued, so row 3 never appears.
    ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t values (2, 'second'); insert into t values (3, 'x')",
                                nullptr, 0),
              StatusCode::Ok);
    // The caller's bytes may change once the statement is queued.
    text.assign("XXXXX");
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
    int64_t changes = -1;
    ASSERT_EQ(qavelbase_tx_commit(batch.get(), &changes), StatusCode::Ok) << qavelbase_errmsg(h_);
    // Two changes: row 1 from the first exec and row 2 from the second; the skipped row 3 adds
    // nothing.
    EXPECT_EQ(changes, 2);
    // "first" survived overwriting the string, so the batch copied the bytes when it queued the
    // statement.
    EXPECT_EQ(select("select id, v from t order by id"), (std::vector<std::string>{"i:1|t:first", "i:2|t:second"}));
}

TEST_F(Transactions, BatchRefusals) {
    BatchPtr batch = begin();
    // Input the batch refuses carries no category.
    const CValue bad[1] = {bytes(9, nullptr, 0)};
    EXPECT_EQ(handle_error(h_, qavelbase_tx_exec(batch.get(), "insert into t values (?1, 1)", bad, 1)),
              (HandleError{StatusCode::Misuse, ErrorCategory::None, "InvalidValueType"}));
    int64_t changes = 7;
    // The refused statement was never queued, so the batch is still empty at commit.
    EXPECT_EQ(handle_error(h_, qavelbase_tx_commit(batch.get(), &changes)),
              (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "EmptyTransaction"}));
    EXPECT_EQ(changes, 0);

    // A failing commit finishes the batch, and writes nothing.
    ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t values (1, 'a')", nullptr, 0), StatusCode::Ok);
    // The null for a NOT NULL column is queued without complaint; it fails only when the commit
    // runs it.
    ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t values (2, null)", nullptr, 0), StatusCode::Ok);
    EXPECT_EQ(handle_error(h_, qavelbase_tx_commit(batch.get(), &changes)),
              (HandleError{StatusCode::StatementFailed, ErrorCategory::Constraint, "NOT NULL constraint failed: t.v"}));
    EXPECT_EQ(changes, 0);
    // After a failed commit, exec reports TransactionFinished with no category while commit
    // reports it as Misuse.
    EXPECT_EQ(handle_error(h_, qavelbase_tx_exec(batch.get(), "insert into t values (3, 'c')", nullptr, 0)),
              (HandleError{StatusCode::Misuse, ErrorCategory::None, "TransactionFinished"}));
    EXPECT_EQ(handle_error(h_, qavelbase_tx_commit(batch.get(), nullptr)),
              (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "TransactionFinished"}));
    // Row 1 was queued before the failing row and was still not written.
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
}

TEST_F(Transactions, BatchHoldsAtMost1024Statements) {
    BatchPtr batch = begin();
    for (int64_t i = 0; i < 1024; i++) {
        CValue id = integer(i);
        ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t values (?1, 'v')", &id, 1), StatusCode::Ok) << i;
    }
    CValue id = integer(1024);
    // Refusing the 1025th statement leaves the 1024 queued ones intact, and the commit below still
    // runs all of them.
    EXPECT_EQ(handle_error(h_, qavelbase_tx_exec(batch.get(), "insert into t values (?1, 'v')", &id, 1)),
              (HandleError{StatusCode::Misuse, ErrorCategory::None, "TooManyStatements"}));
    int64_t changes = 0;
    ASSERT_EQ(qavelbase_tx_commit(batch.get(), &changes), StatusCode::Ok) << qavelbase_errmsg(h_);
    EXPECT_EQ(changes, 1024);
    // Ids 0 through 1023: 1024 rows with a maximum of 1023.
    EXPECT_EQ(select("select count(*), max(id) from t"), std::vector<std::string>{"i:1024|i:1023"});
}

TEST_F(Transactions, LiveCallsWithoutATransaction) {
    EXPECT_EQ(qavelbase_live_active(h_), 0);
    struct Case {
        const char* name;
        StatusCode (*call)(NativeHandle*);
    };
    const std::vector<Case> cases = {
        {"exec", [](NativeHandle* h) { return qavelbase_live_exec(h, "select 1", nullptr, 0, nullptr, nullptr); }},
        {"savepoint", [](NativeHandle* h) { return qavelbase_live_savepoint(h, 1); }},
        {"release", [](NativeHandle* h) { return qavelbase_live_release_savepoint(h, 1); }},
        {"rollback to", [](NativeHandle* h) { return qavelbase_live_rollback_to_savepoint(h, 1); }},
        {"commit", [](NativeHandle* h) {
             int64_t changes = 7;
             StatusCode st = qavelbase_live_commit(h, &changes);
             // A nonzero changes value is turned into Ok so that the expected NoTransaction fails
             // the check, which shows commit still writes 0 when it refuses.
             return changes == 0 ? st : StatusCode::Ok;
         }},
        {"rollback", [](NativeHandle* h) { return qavelbase_live_rollback(h); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_error(h_, c.call(h_)), kNoTransaction);
    }
}

TEST_F(Transactions, LiveCommitKeepsWhatTheSavepointsLeft) {
    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok) << qavelbase_errmsg(h_);
    EXPECT_EQ(qavelbase_live_active(h_), 1);
    // A second begin while one is open is refused.
    EXPECT_EQ(handle_error(h_, qavelbase_live_begin(h_)), kTransactionOpen);

    CExecResult out{};
    CResultSet* returning = nullptr;
    ASSERT_EQ(qavelbase_live_exec(h_, "insert into t(v) values ('a'), ('b') returning id", nullptr, 0, &out,
                                  &returning),
              StatusCode::Ok);
    ResultPtr owned(returning);
    EXPECT_EQ(rows_of(returning), (std::vector<std::string>{"i:1", "i:2"}));
    EXPECT_EQ(out.changes, 2u);
    EXPECT_EQ(out.has_rowid, 1);
    // The two inserted rows take rowids 1 and 2, and 2 is reported.
    EXPECT_EQ(out.last_insert_rowid, 2);

    // Savepoint number 3 is created under the SQL name qv_sp_3, as the error further down shows.
    ASSERT_EQ(qavelbase_live_savepoint(h_, 3), StatusCode::Ok);
    ASSERT_EQ(live("insert into t(v) values ('c')"), StatusCode::Ok);
    ASSERT_EQ(live("update t set v = 'z'"), StatusCode::Ok);
    // Reads on the handle see the open transaction.
    EXPECT_EQ(select("select group_concat(v) from t"), std::vector<std::string>{"t:z,z,z"});
    // Other writes wait for it.
    EXPECT_EQ(handle_error(h_, qavelbase_exec(h_, "insert into t(v) values ('w')", nullptr, 0, nullptr, nullptr)),
              kTransactionOpen);
    EXPECT_EQ(handle_error(h_, qavelbase_exec_script(h_, "insert into t(v) values ('w')", nullptr)),
              kTransactionOpen);
    TxBatch* raw = nullptr;
    ASSERT_EQ(qavelbase_begin(h_, &raw), StatusCode::Ok);
    BatchPtr batch(raw);
    ASSERT_EQ(qavelbase_tx_exec(batch.get(), "insert into t(v) values ('w')", nullptr, 0), StatusCode::Ok);
    EXPECT_EQ(handle_error(h_, qavelbase_tx_commit(batch.get(), nullptr)), kTransactionOpen);

    // Rolling back to savepoint 3 undoes the 'c' insert and the update to 'z'.
    ASSERT_EQ(qavelbase_live_rollback_to_savepoint(h_, 3), StatusCode::Ok);
    ASSERT_EQ(qavelbase_live_release_savepoint(h_, 3), StatusCode::Ok);
    // The release above removed the savepoint, so a second release fails in SQL.
    EXPECT_EQ(handle_error(h_, qavelbase_live_release_savepoint(h_, 3)),
              (HandleError{StatusCode::StatementFailed, ErrorCategory::SqlError, "no such savepoint: qv_sp_3"}));

    int64_t changes = -1;
    ASSERT_EQ(qavelbase_live_commit(h_, &changes), StatusCode::Ok) << qavelbase_errmsg(h_);
    // The rows undone by the rollback to the savepoint are not counted.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(qavelbase_live_active(h_), 0);
    // The 'w' row from the refused batch is absent too.
    EXPECT_EQ(select("select id, v from t order by id"), (std::vector<std::string>{"i:1|t:a", "i:2|t:b"}));
}

TEST_F(Transactions, LiveStatementFailureKeepsTheTransaction) {
    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok);
    ASSERT_EQ(live("insert into t values (1, 'a')"), StatusCode::Ok);
    // A failing statement inside the live transaction leaves it open.
    EXPECT_EQ(handle_error(h_, live("insert into t values (2, null)")),
              (HandleError{StatusCode::StatementFailed, ErrorCategory::Constraint, "NOT NULL constraint failed: t.v"}));
    const CValue bad[1] = {bytes(3, nullptr, 1)};
    CExecResult out{7, 7, 1, 1};
    EXPECT_EQ(handle_error(h_, qavelbase_live_exec(h_, "insert into t values (3, ?1)", bad, 1, &out, nullptr)),
              (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "NullValueBytes"}));
    // The rowid is cast so that all four fields add up as unsigned; the sum is 0 only if all were
    // cleared from 7 and 1.
    EXPECT_EQ(out.changes + uint64_t(out.last_insert_rowid) + out.has_rowid + out.replayed, 0u);
    EXPECT_EQ(qavelbase_live_active(h_), 1);
    int64_t changes = -1;
    ASSERT_EQ(qavelbase_live_commit(h_, &changes), StatusCode::Ok) << qavelbase_errmsg(h_);
    // Only row 1 succeeded, so the commit reports one change.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(select("select id, v from t"), std::vector<std::string>{"i:1|t:a"});
}

TEST_F(Transactions, LiveRollbackAndAnEmptyCommit) {
    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok);
    ASSERT_EQ(live("insert into t values (1, 'a')"), StatusCode::Ok);
    ASSERT_EQ(qavelbase_live_rollback(h_), StatusCode::Ok);
    EXPECT_EQ(qavelbase_live_active(h_), 0);
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});

    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok);
    int64_t changes = -1;
    ASSERT_EQ(qavelbase_live_commit(h_, &changes), StatusCode::Ok) << qavelbase_errmsg(h_);
    // A live transaction with no writes commits with 0 changes.
    EXPECT_EQ(changes, 0);
    // Plain writes run again.
    ASSERT_EQ(qavelbase_exec(h_, "insert into t values (5, 'e')", nullptr, 0, nullptr, nullptr), StatusCode::Ok);
}

TEST_F(Transactions, NoWriteStartsAboveTheStorageCeiling) {
    script("insert into t values (1, 'a')");
    // Lowering the engine's storage ceiling to 1 makes every write in the cases below fail with
    // RecoveryRetentionExceeded.
    local_engine(*h_).storage_ceiling = 1;
    const HandleError full{StatusCode::Failure, ErrorCategory::Internal, "RecoveryRetentionExceeded"};
    struct Case {
        const char* name;
        StatusCode (*call)(NativeHandle*);
    };
    const std::vector<Case> cases = {
        {"live begin", [](NativeHandle* h) { return qavelbase_live_begin(h); }},
        {"exec", [](NativeHandle* h) { return qavelbase_exec(h, "delete from t", nullptr, 0, nullptr, nullptr); }},
        {"exec_script", [](NativeHandle* h) { return qavelbase_exec_script(h, "delete from t", nullptr); }},
        {"batch", [](NativeHandle* h) {
             TxBatch* b = nullptr;
             // The status of begin and tx_exec is ignored; only the commit has to report the
             // refusal.
             qavelbase_begin(h, &b);
             BatchPtr batch(b);
             qavelbase_tx_exec(b, "delete from t", nullptr, 0);
             return qavelbase_tx_commit(b, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(handle_error(h_, c.call(h_)), full);
    }
    // The refused live begin opened no transaction.
    EXPECT_EQ(qavelbase_live_active(h_), 0);
    // Reads go on.
    EXPECT_EQ(select("select v from t"), std::vector<std::string>{"t:a"});
}

TEST_F(Transactions, ClosingWithALiveTransactionLosesItOnly) {
    script("insert into t values (1, 'kept')");
    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok);
    ASSERT_EQ(live("insert into t values (2, 'lost')"), StatusCode::Ok);
    // Closing with an uncommitted live transaction; the reopen below uses the same database path.
    qavelbase_close(h_);
    h_ = nullptr;
    ASSERT_EQ(qavelbase_open((dir_ / "db").c_str(), &h_), StatusCode::Ok);
    EXPECT_EQ(qavelbase_live_active(h_), 0);
    // The committed row 1 remains and the uncommitted row 2 is gone.
    EXPECT_EQ(select("select id, v from t"), std::vector<std::string>{"i:1|t:kept"});
    // After the reopen the database passes the integrity check.
    EXPECT_EQ(qavelbase_integrity_check(h_), StatusCode::Ok) << qavelbase_errmsg(h_);
}

}  // namespace
}  // namespace qv::test
