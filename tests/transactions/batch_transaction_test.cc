// Batch transactions: all or nothing at commit, the statement and size
// limits, and a batch that cannot be committed twice.
#include "engine/sql/batch_transaction.h"

#include <cstring>
#include <string>
#include <vector>

#include "engine/sql/live_transaction.h"
#include "tests/transactions/transactions_fixture.h"

namespace qv::test {
namespace {

// Each test gets a table whose v column is unique, so a repeated value makes a statement fail.
class Batches : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(write("create table t(id integer primary key, v unique)"));
    }
};

TEST_F(Batches, AStatementThatFailsCommitsNothingAndFinishesTheBatch) {
    BatchTransaction batch;
    TypedValue a = TypedValue::of_text("a", 1);
    ASSERT_TRUE(batch.add("insert into t(v) values (?1)", std::span(&a, 1)));
    ASSERT_TRUE(batch.add("insert into t(v) values ('b')", {}));
    // add accepts this duplicate; the unique check only happens when the batch runs at commit.
    ASSERT_TRUE(batch.add("insert into t(v) values (?1)", std::span(&a, 1)));  // unique violated
    ASSERT_TRUE(batch.add("insert into t(v) values ('d')", {}));
    // The slot and payload-file count are taken before the commit, so the assertions can show that
    // the failed commit left nothing in the log.
    uint64_t slot = e->applied.applied_slot;
    size_t payloads = payload_files();

    // The third statement fails, so the first two inserts are undone too: the count stays 0, and
    // neither the applied slot nor the payload files move.
    auto committed = batch.commit(*e);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), Error::SqliteError);
    EXPECT_NE(e->sql.last_sql_error.message().find("UNIQUE"), std::string_view::npos);
    EXPECT_EQ(one("select count(*) from t"), "0");
    EXPECT_EQ(e->applied.applied_slot, slot);
    EXPECT_EQ(payload_files(), payloads);

    // A failed commit still finishes the batch. Later commits and adds are refused, and the four
    // statements stay readable. The engine takes a plain write afterwards, so no transaction was
    // left open.
    EXPECT_TRUE(batch.finished());
    EXPECT_EQ(error_of(batch.commit(*e)), Error::TransactionFinished);
    EXPECT_EQ(error_of(batch.add("insert into t(v) values ('e')", {})), Error::TransactionFinished);
    EXPECT_EQ(batch.statements().size(), 4u);
    EXPECT_TRUE(write_sql(*e, "insert into t(v) values ('after')"));
}

TEST_F(Batches, TheStatementAfterTheLimitIsRefusedAndTheBatchStillCommits) {
    BatchTransaction batch;
    // This fills the batch to exactly kMaxBatchStatements. The final check reads 1024|0|1023, so
    // the limit is 1024 and the values run from 0 to 1023.
    for (uint64_t i = 0; i < kMaxBatchStatements; i++) {
        TypedValue v = TypedValue::of_integer(int64_t(i));
        ASSERT_TRUE(batch.add("insert into t(v) values (?1)", std::span(&v, 1))) << i;
    }
    // A refused add must not charge its bytes or finish the batch.
    uint64_t bytes = batch.input_bytes();
    EXPECT_EQ(error_of(batch.add("insert into t(v) values (-1)", {})), Error::TooManyStatements);
    EXPECT_EQ(batch.input_bytes(), bytes);

    // changes counts one row per statement. A second commit is refused and the row count stays
    // 1024, so nothing ran twice.
    auto committed = batch.commit(*e);
    ASSERT_TRUE(committed) << error_name(committed.error());
    EXPECT_EQ(committed->changes, kMaxBatchStatements);
    EXPECT_EQ(one("select count(*), min(v), max(v) from t"), "1024|0|1023");
    EXPECT_EQ(error_of(batch.commit(*e)), Error::TransactionFinished);
    EXPECT_EQ(one("select count(*) from t"), "1024");
}

TEST_F(Batches, InputIsCountedUpToSixtyFourMebibytes) {
    const std::string sql = "insert into t(v) values (?1), (?2)";
    struct Case {
        const char* name;
        uint64_t blob_bytes;  // the second value is an integer, counted as 24
        bool accepted;
    };
    // exact leaves room for the SQL text and the integer's fixed charge. A blob of exact bytes
    // brings the total to kMaxBatchInputBytes, and exact + 1 passes it by one.
    const uint64_t exact = kMaxBatchInputBytes - sql.size() - kFixedValueInputBytes;
    const Case cases[] = {
        {"exactly the limit", exact, true},
        {"one byte over", exact + 1, false},
    };
    // One buffer, sized for the larger case, serves both cases; each case reads only blob_bytes of
    // it.
    std::vector<uint8_t> bytes(exact + 1, 0x5a);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BatchTransaction batch;
        TypedValue values[] = {TypedValue::of_blob(bytes.data(), c.blob_bytes), TypedValue::of_integer(7)};
        EXPECT_EQ(error_of(batch.add(sql, values)), c.accepted ? Error::None : Error::TransactionInputTooLarge);
        // A refused add leaves the statement list as it was.
        EXPECT_EQ(batch.statements().size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(batch.input_bytes(), kMaxBatchInputBytes);
            // Full: even the smallest statement no longer fits.
            EXPECT_EQ(error_of(batch.add("", {})), Error::None);
            // The empty statement fits because it adds zero bytes; a single byte of SQL puts the
            // batch one over.
            EXPECT_EQ(error_of(batch.add("x", {})), Error::TransactionInputTooLarge);
        }
    }
}

TEST_F(Batches, TheBatchOwnsCopiesOfItsTextAndValues) {
    BatchTransaction batch;
    std::string sql = "insert into t(v) values (?1), (?2), (?3), (?4), (?5)";
    std::string text = "text value";
    std::vector<uint8_t> blob = {1, 2, 3, 0, 4};
    // The empty text and the null must stay distinct, and the blob's zero byte must survive, as
    // the quote() output below shows.
    TypedValue values[] = {TypedValue::of_text(text.data(), text.size()), TypedValue::of_blob(blob.data(), blob.size()),
                           TypedValue::of_real(2.5), TypedValue::of_text("", 0), TypedValue::null()};
    ASSERT_TRUE(batch.add(sql, values));
    // The caller's buffers are gone or changed before the commit.
    sql.assign(sql.size(), '!');
    text.assign(text.size(), '?');
    blob.assign(blob.size(), 0xff);
    // The commit writes the values as they were at add time, so add must have copied the SQL and
    // each value's buffer.
    auto committed = batch.commit(*e);
    ASSERT_TRUE(committed) << error_name(committed.error());
    EXPECT_EQ(committed->changes, 5u);
    auto rows = query(*e, "select typeof(v), quote(v) from t order by id");
    EXPECT_EQ(rows, (std::vector<std::string>{"text|'text value'", "blob|X'0102030004'", "real|2.5", "text|''",
                                              "null|NULL"}));
}

TEST_F(Batches, CommitRefusals) {
    // An empty batch is refused before it counts as an attempt.
    BatchTransaction empty;
    EXPECT_EQ(error_of(empty.commit(*e)), Error::EmptyTransaction);
    EXPECT_FALSE(empty.finished());
    ASSERT_TRUE(empty.add("insert into t(v) values (0)", {}));
    EXPECT_TRUE(empty.commit(*e));

    BatchTransaction refused;
    ASSERT_TRUE(refused.add("insert into t(v) values (0.5)", {}));
    e->capabilities.serves_writes = false;
    EXPECT_EQ(error_of(refused.commit(*e)), Error::RoleCannotWrite);
    e->capabilities.serves_writes = true;
    EXPECT_FALSE(refused.finished());

    BatchTransaction waiting;
    ASSERT_TRUE(waiting.add("insert into t(v) values (1)", {}));
    ASSERT_TRUE(live_begin(*e));
    // This commit is refused while a live transaction is open. Unlike the two refusals above, this
    // one finishes the batch: after the rollback, the commit reports TransactionFinished.
    EXPECT_EQ(error_of(waiting.commit(*e)), Error::TransactionOpen);
    ASSERT_TRUE(live_rollback(*e));
    EXPECT_EQ(error_of(waiting.commit(*e)), Error::TransactionFinished);

    BatchTransaction guarded;
    ASSERT_TRUE(guarded.add("insert into t(v) values (2)", {}));
    // The reserved table makes the second statement fail at commit, which also undoes the insert
    // of 2. The count of 1 is the row from the first batch.
    ASSERT_TRUE(guarded.add("delete from __qavel_sessions", {}));
    EXPECT_EQ(error_of(guarded.commit(*e)), Error::SqliteError);
    EXPECT_EQ(one("select count(*) from t"), "1");
}

}  // namespace
}  // namespace qv::test
