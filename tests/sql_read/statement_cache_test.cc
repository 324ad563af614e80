// The statements kept on the write connection: reads that run a text again
// reuse its statement, see schema changes made between them, never run a
// statement prepared under another guard, and start afresh whenever the
// write connection closes or is rebuilt.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/search_sql.h"
#include "engine/sql/statement_cache.h"
#include "tests/engine/engine_test_support.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

constexpr uint8_t kReadGuard = kGuardActive | kGuardReadOnly;

// After the first read the kept statement's pointer is remembered, and later reads compare against
// it: the same pointer shows the entry was reused rather than evicted and prepared again, while
// the column counts and rows show it still follows the current schema.
TEST(ReadStatementCache, AReadRunAgainReusesItsStatementAndSeesSchemaChanges) {
    ReadFixture f;
    f.create("create table t(a); insert into t values (1)");
    auto first = f.query("select * from t");
    ASSERT_TRUE(first) << error_name(first.error());
    EXPECT_EQ(first->column_count, 1u);
    // The lookup key is the text together with the guard, so only a statement prepared for a read
    // under kReadGuard matches here.
    sqlite3_stmt* kept = f.sql().statements.find("select * from t", kReadGuard);
    ASSERT_NE(kept, nullptr);

    // The schema changes between two reads of the same text: the kept
    // statement is compiled again and reports the new columns and rows.
    ASSERT_TRUE(exec_sql(f.db(), "alter table t add column b default 'two'; insert into t values (3, 'four')"));
    auto second = f.query("select * from t");
    ASSERT_TRUE(second) << error_name(second.error());
    ASSERT_EQ(second->column_count, 2u);
    EXPECT_EQ(name_of(*second, 1), "b");
    ASSERT_EQ(second->row_count, 2u);
    EXPECT_EQ(text_of(second->rows[0].cells[1]), "two");
    EXPECT_EQ(text_of(second->rows[1].cells[1]), "four");
    // After the alter, the pointer is unchanged: the statement was recompiled inside the same
    // entry.
    EXPECT_EQ(f.sql().statements.find("select * from t", kReadGuard), kept);

    // A table replaced by one of another shape under the same name.
    ASSERT_TRUE(exec_sql(f.db(), "drop table t; create table t(x, y, z); insert into t values (7, 8, 9)"));
    auto third = f.query("select * from t");
    ASSERT_TRUE(third) << error_name(third.error());
    ASSERT_EQ(third->column_count, 3u);
    EXPECT_EQ(name_of(*third, 2), "z");
    // One row, not three, because the drop removed the earlier rows along with the old table.
    ASSERT_EQ(third->row_count, 1u);
    EXPECT_EQ(third->rows[0].cells[2].payload.integer, 9);

    // Dropped: the read fails and the next one after a re-create works.
    ASSERT_TRUE(exec_sql(f.db(), "drop table t"));
    // The failed read must leave nothing behind that would break the next read of the same text
    // once the table exists again.
    EXPECT_FALSE(f.query("select * from t"));
    ASSERT_TRUE(exec_sql(f.db(), "create table t(q)"));
    auto fourth = f.query("select * from t");
    ASSERT_TRUE(fourth) << error_name(fourth.error());
    EXPECT_EQ(name_of(*fourth, 0), "q");
}

TEST(ReadStatementCache, AStatementPreparedUnderAnotherGuardIsNeverRun) {
    ReadFixture f;
    f.create("create table __qavel_meta(key text primary key, value)");
    const char* text = "select count(*) from __qavel_meta";
    // Kept with the guard clear, as the engine's bookkeeping is.
    auto bookkeeping = cached_statement(&f.sql().statements, text, 0,
                                        [&] { return prepare_statement(f.db(), text); });
    // This entry is kept under guard 0, so the read below, which looks up the same text under
    // kReadGuard, cannot match it.
    ASSERT_TRUE(bookkeeping);
    // Ends this use of the kept statement before the read of the same text starts.
    bookkeeping->end();
    // The same text as a read is prepared under the read guard and refused.
    auto read = f.query(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error::SqliteError);
    // A failed prepare keeps nothing under the read guard, so the entry kept under guard 0 stays
    // the only one for this text.
    EXPECT_EQ(f.sql().statements.find(text, kReadGuard), nullptr);
}

TEST(ReadStatementCache, ClosingTheWriteConnectionFinalizesEveryKeptStatement) {
    ReadFixture f;
    f.create("create table t(a); insert into t values (1)");
    ASSERT_TRUE(f.query("select a from t"));
    ASSERT_TRUE(f.query("select a + 1 from t"));
    // Two distinct texts give two entries.
    EXPECT_EQ(f.sql().statements.size(), 2u);
    f.close_write_connection_now();
    EXPECT_EQ(f.sql().statements.size(), 0u);
    // Short-lived connections keep nothing.
    ASSERT_TRUE(f.query("select a from t"));
    // With the write connection closed, the read runs on a short-lived connection, and nothing is
    // added to the cache.
    EXPECT_EQ(f.sql().statements.size(), 0u);
    // A new write connection starts empty.
    ASSERT_TRUE(ensure_write_connection(f.sql(), true));
    EXPECT_EQ(f.sql().statements.size(), 0u);
    ASSERT_TRUE(f.query("select a from t"));
    EXPECT_EQ(f.sql().statements.size(), 1u);
}

// With kCapacity written as N, the loop reads N + 1 distinct texts: "select a from t" and "select
// a + 1" through "select a + N". The first text is read again after each new one, so the least
// recently used entry at the end is "select a + 1". That text is the one dropped, which leaves
// exactly N entries.
TEST(ReadStatementCache, KeepsAtMostItsCapacityAndDropsTheLeastRecentlyUsed) {
    ReadFixture f;
    f.create("create table t(a); insert into t values (1)");
    ASSERT_TRUE(f.query("select a from t"));
    for (size_t i = 1; i <= StatementCache::kCapacity; i++) {
        ASSERT_TRUE(f.query("select a + " + std::to_string(i) + " from t"));
        // The first text stays in use, so it is never the one to go.
        ASSERT_TRUE(f.query("select a from t"));
    }
    EXPECT_EQ(f.sql().statements.size(), StatementCache::kCapacity);
    EXPECT_NE(f.sql().statements.find("select a from t", kReadGuard), nullptr);
    EXPECT_EQ(f.sql().statements.find("select a + 1 from t", kReadGuard), nullptr);
    // A text too long to keep still runs.
    std::string longest = "select a from t where a <> '" + std::string(StatementCache::kMaxKeptText, 'x') + "'";
    auto read = f.query(longest);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->row_count, 1u);
    EXPECT_EQ(f.sql().statements.find(longest, kReadGuard), nullptr);
}

// docs holds three rows, and only rowids 1 and 2 contain "entry", so a search for it returns at
// most 2 rows.
class EngineStatementCache : public StandaloneEngineTest {
protected:
    void SetUp() override {
        StandaloneEngineTest::SetUp();
        ASSERT_TRUE(write_sql(*e,
                              "create table t(id integer primary key, v text);"
                              "insert into t(v) values ('a'), ('b');"
                              "create virtual table docs using fts5(body);"
                              "insert into docs(rowid, body) values (1, 'log entry'), (2, 'entry'), (3, 'log')"));
    }
};

TEST_F(EngineStatementCache, ARebuildOfTheImageStartsWithNothingKept) {
    ASSERT_TRUE(execute_read_query(*e, heap_memory(), "select v from t", {}, {}));
    EXPECT_GT(e->sql.statements.size(), 0u);
    ASSERT_TRUE(rebuild_image(*e));
    // Rebuilding the image empties the cache, and the next read prepares its statement fresh.
    EXPECT_EQ(e->sql.statements.size(), 0u);
    auto table = execute_read_query(*e, heap_memory(), "select v from t order by id", {}, {});
    ASSERT_TRUE(table);
    EXPECT_EQ(table->row_count, 2u);
}

TEST_F(EngineStatementCache, ASearchIsCompiledOnceAcrossCallsWithOtherValues) {
    SearchRequest request;
    request.fts_table = "docs";
    request.text = "entry";
    std::string_view text;
    for (uint32_t k : {1u, 2u, 3u, 1u}) {
        request.k = k;
        // The text is built again for each k so that the lookup below uses exactly the text
        // run_search ran.
        auto sql = build_search_sql(heap_memory(), request);
        ASSERT_TRUE(sql);
        auto table = run_search(*e, heap_memory(), request);
        ASSERT_TRUE(table) << error_name(table.error());
        EXPECT_EQ(table->row_count, std::min<uint64_t>(k, 2));
        sqlite3_stmt* kept = e->sql.statements.find(sql->text, kReadGuard);
        ASSERT_NE(kept, nullptr);
        // Binding other values never sends it through the compiler again.
        EXPECT_EQ(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0), 0);
    }
}

// Fifty inserts, with an update after i = 0, 10, 20, 30 and 40. That gives 50 + 5 = 55 changes, 2
// + 50 = 52 rows, and row 1's v = 'a' followed by 0, 10, 20, 30 and 40, which is "a010203040". The
// RUN counters of 50 and 5 show each text ran from one kept statement. Writes are kept under
// kGuardActive, without the read-only bit.
TEST_F(EngineStatementCache, ABatchCompilesEachDistinctTextOnce) {
    const char* insert = "insert into t(v) values (?1)";
    const char* update = "update t set v = v || ?1 where id = 1";
    std::vector<TypedValue> values;
    for (int i = 0; i < 50; i++) values.push_back(TypedValue::of_integer(i));
    std::vector<SqlStatement> statements;
    // The values vector is filled completely in the loop above, before any pointer into it is
    // taken, so these pointers are not invalidated by a later push_back.
    for (int i = 0; i < 50; i++) {
        statements.push_back({insert, std::strlen(insert), &values[size_t(i)], 1});
        if (i % 10 == 0) statements.push_back({update, std::strlen(update), &values[size_t(i)], 1});
    }
    auto out = execute_write(*e, true, WriteRequest::of_statements(statements), {}, nullptr);
    ASSERT_TRUE(out) << error_name(out.error());
    EXPECT_EQ(out->changes, 55u);
    sqlite3_stmt* kept = e->sql.statements.find(insert, kGuardActive);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_RUN, 0), 50);
    EXPECT_EQ(sqlite3_stmt_status(e->sql.statements.find(update, kGuardActive), SQLITE_STMTSTATUS_RUN, 0), 5);
    auto rows = query(*e, "select count(*), (select v from t where id = 1) from t");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "52|a010203040");
}

TEST_F(EngineStatementCache, AKeptWriteReturningRowsSeesASchemaChange) {
    const char* insert = "insert into t(v) values ('x') returning *";
    SqlStatement statement{insert, std::strlen(insert), nullptr, 0};
    CollectedRows rows;
    ASSERT_TRUE(execute_write(*e, true, WriteRequest::of_statements({&statement, 1}), {}, &rows));
    // Two columns, id and v.
    EXPECT_EQ(rows.columns.size(), 2u);
    ASSERT_TRUE(write_sql(*e, "alter table t add column w default 9"));
    // The same CollectedRows is passed again, and afterwards it holds only this call's three
    // columns and one row.
    ASSERT_TRUE(execute_write(*e, true, WriteRequest::of_statements({&statement, 1}), {}, &rows));
    ASSERT_EQ(rows.columns.size(), 3u);
    EXPECT_EQ(std::string_view(rows.columns[2].data), "w");
    ASSERT_EQ(rows.rows.size(), 1u);
    ASSERT_EQ(rows.rows[0].cell_count, 3u);
    EXPECT_EQ(rows.rows[0].cells[2].payload.integer, 9);
    // REPREPARE is 1: the kept insert was recompiled exactly once, after the alter.
    EXPECT_EQ(sqlite3_stmt_status(e->sql.statements.find(insert, kGuardActive), SQLITE_STMTSTATUS_REPREPARE, 0), 1);
}

}  // namespace
}  // namespace qv::test
