/*
 * Checks the engine's read entry points: plain query, text table, statement description, parameter
 * name and full-text search. They run against an engine in a temporary directory that holds a
 * table t and an fts5 table docs. entries() wraps each entry point as a function returning only a
 * Status, so every test applies the same check to all of them. The tests cover reads with the
 * write connection open or closed, admission refusals by role or failure, a pending rebuild that
 * must run first, hidden reserved tables, and how each read failure maps onto the status, category
 * and message of a native handle.
 */
#include <functional>
#include <string>

#include "engine/api/handle_error.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/search_sql.h"
#include "engine/store/node_role.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

class EngineReads : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = open_engine(platform::posix_fs(), standalone_options(dir_.path()));
        ASSERT_TRUE(engine_);
        ASSERT_TRUE(write_sql(*engine_,
                              "create table t(id integer primary key, v text);"
                              "insert into t(v) values ('a'), ('b');"
                              "create virtual table docs using fts5(body);"
                              "insert into docs(rowid, body) values (1, 'log entry'), (2, 'entry')"));
    }

    // Every read entry point of the engine, reduced to its outcome.
    using Entry = std::function<Status(Engine&)>;
    // Builds a fresh list on each call. Each entry discards its result and returns only success or
    // the first error, which QV_TRY hands back early.
    static std::vector<std::pair<const char*, Entry>> entries() {
        return {
            {"query", [](Engine& e) -> Status {
                 QV_TRY(execute_read_query(e, heap_memory(), "select v from t", {}, {}));
                 return ok();
             }},
            {"text table", [](Engine& e) -> Status {
                 QV_TRY(query_text_table(e, heap_memory(), "select v from t", {}, {}));
                 return ok();
             }},
            {"describe", [](Engine& e) -> Status {
                 QV_TRY(describe_statement(e, "select v from t"));
                 return ok();
             }},
            {"parameter name", [](Engine& e) -> Status {
                 QV_TRY(statement_parameter_name(e, "select :v", 1));
                 return ok();
             }},
            {"search", [](Engine& e) -> Status {
                 SearchRequest request;
                 request.fts_table = "docs";
                 request.text = "entry";
                 request.k = 5;
                 QV_TRY(run_search(e, heap_memory(), request));
                 return ok();
             }},
        };
    }

    TempDir dir_;
    EnginePtr engine_;
};

TEST_F(EngineReads, EveryEntryPointReadsTheImage) {
    for (bool write_connection_open : {true, false}) {
        // In the second pass the write connection is closed with a checkpoint, so every entry
        // point must read the image through another connection.
        if (!write_connection_open) close_write_connection(engine_->sql, WalOnClose::checkpoint);
        for (auto& [what, entry] : entries()) EXPECT_TRUE(entry(*engine_)) << what;
        // Reads never reopen the write connection: it stays open in the first pass and closed in
        // the second.
        EXPECT_EQ(engine_->sql.connection_open(), write_connection_open);
    }
    auto table = query_text_table(*engine_, heap_memory(), "select id, v from t order by id", {}, {});
    ASSERT_TRUE(table);
    ASSERT_EQ(table->row_count, 2u);
    // Row 1, column 1 is 'b'. Text cells carry a pointer and a length, so they are compared
    // through a string_view of that length.
    EXPECT_EQ(std::string_view(table->rows[1].cells[1].data, table->rows[1].cells[1].length), "b");
}

TEST_F(EngineReads, AdmissionRefusesBeforeAnyConnection) {
    struct Case {
        const char* what;
        std::function<void(Engine&)> setup;
        Error error;
    };
    // The witness case also marks the engine failed, and it must still report RoleCannotRead, so
    // the role is checked before storage failure. The failed case also sets needs_rebuild, and
    // StorageFailed is reported instead of a rebuild being attempted.
    const Case cases[] = {
        {"gateway", [](Engine& e) { e.capabilities = role_capabilities(NodeRole::Gateway); }, Error::RoleCannotRead},
        {"witness", [](Engine& e) { e.capabilities = role_capabilities(NodeRole::Witness); e.failed = true; },
         Error::RoleCannotRead},
        {"failed", [](Engine& e) { e.failed = true; e.needs_rebuild = true; }, Error::StorageFailed},
    };
    for (const Case& c : cases) {
        // Capabilities, failure and rebuild flags are restored after each case, so the next case
        // starts from a readable engine.
        const RoleCapabilities kept = engine_->capabilities;
        c.setup(*engine_);
        for (auto& [what, entry] : entries()) {
            Status read = entry(*engine_);
            ASSERT_FALSE(read) << c.what << ", " << what;
            EXPECT_EQ(read.error(), c.error) << c.what << ", " << what;
        }
        engine_->capabilities = kept;
        engine_->failed = false;
        engine_->needs_rebuild = false;
    }
    // A role that serves reads reads.
    engine_->capabilities = role_capabilities(NodeRole::ReadReplica);
    // A read replica is admitted; only the first entry point (the plain query) is run for it.
    EXPECT_TRUE(entries()[0].second(*engine_));
}

TEST_F(EngineReads, PendingRebuildRunsFirst) {
    for (auto& [what, entry] : entries()) {
        // The flag is set again before each entry point, so every one of them must run the rebuild
        // itself and clear it.
        engine_->needs_rebuild = true;
        ASSERT_TRUE(entry(*engine_)) << what;
        EXPECT_FALSE(engine_->needs_rebuild) << what;
    }
    auto table = execute_read_query(*engine_, heap_memory(), "select count(*) from t", {}, {});
    ASSERT_TRUE(table);
    // The rebuilt image still holds both rows written in SetUp.
    EXPECT_EQ(table->rows[0].cells[0].payload.integer, 2);
}

TEST_F(EngineReads, ReservedTablesStayHidden) {
    auto table = execute_read_query(*engine_, heap_memory(), "select * from __qavel_meta", {}, {});
    ASSERT_FALSE(table);
    // Reading the reserved table fails as an SQL error from SQLite itself, not as a refusal made
    // before the statement is prepared.
    EXPECT_EQ(table.error(), Error::SqliteError);
    // The capture guard is back to 0 even though the statement failed.
    EXPECT_EQ(engine_->sql.capture_guard, 0);
    // The engine's own writes still reach them afterwards.
    EXPECT_TRUE(write_sql(*engine_, "insert into t(v) values ('c')"));
}

// What a caller of the native interface sees of each failure of a read.
TEST_F(EngineReads, FailuresReachTheHandleAsSpecified) {
    ASSERT_TRUE(write_sql(*engine_, "insert into t(v) values ('x'), ('y'), ('z')"));
    struct Case {
        const char* sql;
        std::vector<TypedValue> parameters;
        QueryLimits limits;
        StatusCode status;
        ErrorCategory category;
        const char* message;
    };
    const TypedValue one = TypedValue::of_integer(1);
    // Misuse covers caller mistakes (a write, a wrong parameter count); Failure with Internal
    // carries the engine's error name as its message (limits, an empty statement); StatementFailed
    // carries SQLite's own message and category.
    const Case cases[] = {
        {"insert into t(v) values (?)", {}, {}, StatusCode::Misuse, ErrorCategory::Misuse,
         "statement is not read-only"},
        {"select ?1", {}, {}, StatusCode::Misuse, ErrorCategory::Misuse, "ParameterCountMismatch"},
        {"select v from t", {}, {.max_rows = 1}, StatusCode::Failure, ErrorCategory::Internal, "QueryRowLimit"},
        {"select v from t", {}, {.max_bytes = 2}, StatusCode::Failure, ErrorCategory::Internal,
         "QueryResultTooLarge"},
        {"with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) select count(*) from n",
         {}, {.max_steps = 1}, StatusCode::StatementFailed, ErrorCategory::Interrupted, "interrupted"},
        {"select key from __qavel_meta", {}, {}, StatusCode::StatementFailed, ErrorCategory::SqlError,
         "access to __qavel_meta.key is prohibited"},
        {"select rrf(?1)", {TypedValue::of_integer(0)}, {}, StatusCode::StatementFailed,
         ErrorCategory::Constraint, "rrf: rank must be a positive integer"},
        {"-- nothing", {}, {}, StatusCode::Failure, ErrorCategory::Internal, "SqliteMisuse"},
        {"select ?1 + 1", {one}, {}, StatusCode::Ok, ErrorCategory::None, ""},
    };
    for (const Case& c : cases) {
        auto table = execute_read_query(*engine_, heap_memory(), c.sql, c.parameters, c.limits);
        if (c.status == StatusCode::Ok) {
            EXPECT_TRUE(table) << c.sql;
            continue;
        }
        ASSERT_FALSE(table) << c.sql;
        NativeHandle handle;
        // The handle error is built from the engine error together with the last SQL error and the
        // write connection; SetUp wrote through that connection, so it is open here.
        const StatusCode status = set_handle_error(
            handle, table.error(),
            SqlErrorSource{&engine_->sql.last_sql_error, engine_->sql.write_connection().value()});
        EXPECT_EQ(status, c.status) << c.sql;
        EXPECT_EQ(handle.category, c.category) << c.sql;
        EXPECT_STREQ(handle.message, c.message) << c.sql;
    }
}

}  // namespace
}  // namespace qv::test
