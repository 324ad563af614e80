// Query, exec and exec_script of a local connection: values in and out,
// write outcomes, refused statements and how failures reach the handle.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/api/local_call.h"
#include "engine/api/param_list.h"
#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

// Runs sql with no parameters and asks for neither the result record nor returning rows.
StatusCode exec_only(NativeHandle* h, const char* sql) {
    return qavelbase_exec(h, sql, nullptr, 0, nullptr, nullptr);
}

class Statements : public LocalConnection {};

TEST_F(Statements, EveryValueTypeSurvivesExecAndQuery) {
    // Five bytes of text: 'a', an embedded NUL, 'b' and a two-byte UTF-8 sequence; the terminating
    // NUL is left out by passing length 5.
    static const char text_with_nul[] = "a\0b\xC3\xA9";
    static const uint8_t blob[] = {0x00, 0xFF, 0x10, 0x00};
    struct Case {
        const char* name;
        CValue value;
        const char* type;    // typeof() of the stored value
        std::string cell;    // as the query hands it back
    };
    // Type code 3 binds text and 4 binds a blob. Cells come back prefixed i:, r:, t: or b: with
    // hex bytes, and NULL for null. -0.1 prints with 17 significant digits, enough to read back
    // the same double. A null pointer with length 0 is accepted as an empty value.
    const std::vector<Case> cases = {
        {"null", null_value(), "null", "NULL"},
        {"integer", integer(42), "integer", "i:42"},
        {"smallest integer", integer(INT64_MIN), "integer", "i:" + std::to_string(INT64_MIN)},
        {"largest integer", integer(INT64_MAX), "integer", "i:" + std::to_string(INT64_MAX)},
        {"real", real(-0.1), "real", "r:-0.10000000000000001"},
        {"huge real", real(1e308), "real", "r:1e+308"},
        {"text with NUL and UTF-8", bytes(3, text_with_nul, 5), "text", std::string("t:a\0b\xC3\xA9", 7)},
        {"empty text, null pointer", bytes(3, nullptr, 0), "text", "t:"},
        {"blob", bytes(4, blob, 4), "blob", "b:00ff1000"},
        {"empty blob, null pointer", bytes(4, nullptr, 0), "blob", "b:"},
    };
    script("create table v(id integer primary key, x)");
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        // The row id is the case index, so each query reads back only its own row.
        CValue params[2] = {integer(int64_t(i)), cases[i].value};
        CExecResult out{};
        ASSERT_EQ(qavelbase_exec(h_, "insert into v(id, x) values (?1, ?2)", params, 2, &out, nullptr),
                  StatusCode::Ok)
            << qavelbase_errmsg(h_);
        EXPECT_EQ(out.changes, 1u);

        CValue key = integer(int64_t(i));
        CResultSet* r = nullptr;
        ASSERT_EQ(qavelbase_query(h_, "select x, typeof(x) from v where id = ?1", &key, 1, &r), StatusCode::Ok)
            << qavelbase_errmsg(h_);
        ResultPtr owned(r);
        ASSERT_EQ(qavelbase_result_row_count(r), 1u);
        EXPECT_EQ(cell_text(r, 0, 0), cases[i].cell);
        EXPECT_EQ(cell_text(r, 0, 1), std::string("t:") + cases[i].type);
    }
}

TEST_F(Statements, QueryNamesItsColumnsAndKeepsRowsAfterClose) {
    script("create table t(a, b); insert into t values (1, 'one'), (2, 'two')");
    CResultSet* r = nullptr;
    ASSERT_EQ(qavelbase_query(h_, "select a as first, b from t order by a", nullptr, 0, &r), StatusCode::Ok);
    ResultPtr owned(r);
    // Closing the handle before reading shows the result set holds its own copies of the names and
    // rows. Clearing h_ leaves the fixture no pointer to the closed handle.
    qavelbase_close(h_);
    h_ = nullptr;
    ASSERT_EQ(qavelbase_result_column_count(r), 2u);
    EXPECT_STREQ(qavelbase_result_column_name(r, 0), "first");
    EXPECT_STREQ(qavelbase_result_column_name(r, 1), "b");
    EXPECT_EQ(rows_of(r), (std::vector<std::string>{"i:1|t:one", "i:2|t:two"}));
}

TEST_F(Statements, QueryRefusesWritesAndChangesNothing) {
    script("create table t(a); insert into t values (1)");
    // DDL is refused like DML: any statement that is not read-only.
    for (const char* sql : {"update t set a = 2", "insert into t values (3)", "create table u(a)"}) {
        SCOPED_TRACE(sql);
        CResultSet* r = stale_result();
        StatusCode st = qavelbase_query(h_, sql, nullptr, 0, &r);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(handle_error(h_, st),
                  (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "statement is not read-only"}));
    }
    EXPECT_EQ(select("select a from t"), std::vector<std::string>{"i:1"});
    // The refused create table left no entry in the schema.
    EXPECT_EQ(select("select count(*) from sqlite_schema where name = 'u'"), std::vector<std::string>{"i:0"});
}

TEST_F(Statements, ExecReportsChangesRowidAndReturningRows) {
    script("create table t(id integer primary key, v)");
    struct Case {
        const char* sql;
        bool ask_returning;
        CExecResult expected;
        std::vector<std::string> returned;  // empty: *returning stays null
        bool has_set;
    };
    // Expected records are changes, last_insert_rowid, has_rowid, replayed. The two-row insert
    // ends on rowid 3 and reports it. An update reports no rowid. A returning clause with no
    // matching rows still yields a result set.
    const std::vector<Case> cases = {
        {"insert into t(v) values ('a')", true, {1, 1, 1, 0}, {}, false},
        {"insert into t(v) values ('b'), ('c') returning id, v", true, {2, 3, 1, 0}, {"i:2|t:b", "i:3|t:c"}, true},
        // The rowid did not change: none reported.
        {"update t set v = 'z' where id > 1", true, {2, 0, 0, 0}, {}, false},
        // Columns but no rows: an empty set, not null.
        {"delete from t where id = 99 returning id", true, {0, 0, 0, 0}, {}, true},
        // Rows asked for by nobody are freed.
        {"delete from t where id = 3 returning id", false, {1, 0, 0, 0}, {}, false},
        // The row takes the rowid an earlier write left on the connection:
        // it is still this insert's rowid.
        {"create table u(id integer primary key)", false, {0, 0, 0, 0}, {}, false},
        {"insert into u(id) values (3)", false, {1, 3, 1, 0}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        CExecResult out{};
        // returning starts out non-null, so has_set checks that exec writes either a set or null.
        CResultSet* returning = stale_result();
        ASSERT_EQ(qavelbase_exec(h_, c.sql, nullptr, 0, &out, c.ask_returning ? &returning : nullptr),
                  StatusCode::Ok)
            << qavelbase_errmsg(h_);
        EXPECT_EQ(out.changes, c.expected.changes);
        EXPECT_EQ(out.last_insert_rowid, c.expected.last_insert_rowid);
        EXPECT_EQ(out.has_rowid, c.expected.has_rowid);
        EXPECT_EQ(out.replayed, 0);
        // With no returning pointer passed there is nothing to inspect.
        if (!c.ask_returning) continue;
        ResultPtr owned(returning);
        EXPECT_EQ(returning != nullptr, c.has_set);
        if (returning != nullptr) {
            EXPECT_EQ(rows_of(returning), c.returned);
        }
    }
    // Row 3 was deleted and row 2 set to 'z' by the update, whose match id > 1 covered rows 2 and
    // 3.
    EXPECT_EQ(select("select id, v from t order by id"), (std::vector<std::string>{"i:1|t:a", "i:2|t:z"}));
}

TEST_F(Statements, ExecWithoutOutputsStillWrites) {
    script("create table t(id integer primary key)");
    // Neither an output record nor a returning pointer is needed for the insert to happen.
    ASSERT_EQ(qavelbase_exec(h_, "insert into t values (5) returning id", nullptr, 0, nullptr, nullptr),
              StatusCode::Ok);
    EXPECT_EQ(select("select id from t"), std::vector<std::string>{"i:5"});
}

TEST_F(Statements, ExecRunsOnlyTheFirstStatement) {
    script("create table t(a)");
    // The call succeeds and the second statement is silently skipped, leaving only 1.
    ASSERT_EQ(qavelbase_exec(h_, "insert into t values (1); insert into t values (2)", nullptr, 0, nullptr, nullptr),
              StatusCode::Ok);
    EXPECT_EQ(select("select a from t"), std::vector<std::string>{"i:1"});
}

TEST_F(Statements, ScriptRunsEveryStatementInOneWrite) {
    int64_t changes = -1;
    ASSERT_EQ(qavelbase_exec_script(h_, "create table t(a); insert into t values (1), (2); update t set a = a + 1",
                                    &changes),
              StatusCode::Ok);
    // Four changes: two inserted rows plus two updated rows; create table adds none.
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(select("select a from t order by a"), (std::vector<std::string>{"i:2", "i:3"}));
}

TEST_F(Statements, ScriptWithATransactionStatementFailsWhole) {
    script("create table t(a)");
    // Each script contains begin, commit or savepoint somewhere, before or after other statements.
    for (const char* sql : {"insert into t values (1); begin; insert into t values (2)",
                            "insert into t values (1); commit", "savepoint s; insert into t values (1)"}) {
        SCOPED_TRACE(sql);
        int64_t changes = 7;
        StatusCode st = qavelbase_exec_script(h_, sql, &changes);
        EXPECT_NE(st, StatusCode::Ok);
        // changes starts at 7 and must be reset to 0 on failure.
        EXPECT_EQ(changes, 0);
        EXPECT_STRNE(qavelbase_errmsg(h_), "");
    }
    // The count of 0 shows the inserts that came before the transaction statement were rolled back
    // as well.
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
    // The connection is usable afterwards.
    script("insert into t values (9)");
    EXPECT_EQ(select("select a from t"), std::vector<std::string>{"i:9"});
}

TEST_F(Statements, EngineFailuresReachTheHandle) {
    script("create table t(id integer primary key, v not null)");
    struct Case {
        const char* name;
        std::function<StatusCode(NativeHandle*)> call;
        HandleError expected;
    };
    // Each case drives a different failure path, from SQLite errors to parameter checks to the
    // role check, and names the status, category and message it must leave.
    const std::vector<Case> cases = {
        {"constraint",
         [](NativeHandle* h) { return exec_only(h, "insert into t values (1, null)"); },
         {StatusCode::StatementFailed, ErrorCategory::Constraint, "NOT NULL constraint failed: t.v"}},
        {"syntax error in exec",
         [](NativeHandle* h) { return exec_only(h, "insert into"); },
         {StatusCode::StatementFailed, ErrorCategory::SqlError, "incomplete input"}},
        {"parameter count in exec",
         [](NativeHandle* h) { return exec_only(h, "insert into t values (?1, ?2)"); },
         {StatusCode::Misuse, ErrorCategory::Misuse, "ParameterCountMismatch"}},
        {"parameter count in query",
         [](NativeHandle* h) {
             CValue one = integer(1);
             CResultSet* r = nullptr;
             return qavelbase_query(h, "select 1", &one, 1, &r);
         },
         {StatusCode::Misuse, ErrorCategory::Misuse, "ParameterCountMismatch"}},
        {"empty statement",
         [](NativeHandle* h) { return exec_only(h, "  -- nothing"); },
         {StatusCode::Failure, ErrorCategory::Internal, "SqliteMisuse"}},
        {"internal table",
         [](NativeHandle* h) {
             CResultSet* r = nullptr;
             return qavelbase_query(h, "select * from __qavel_meta", nullptr, 0, &r);
         },
         {StatusCode::StatementFailed, ErrorCategory::SqlError, "access to __qavel_meta.key is prohibited"}},
        {"role without writes",
         [](NativeHandle* h) {
             // The write capability is switched off only around this call and then restored, so
             // later cases and the final count run with writes allowed.
             local_engine(*h).capabilities.serves_writes = false;
             StatusCode st = qavelbase_exec_script(h, "insert into t values (2, 'x')", nullptr);
             local_engine(*h).capabilities.serves_writes = true;
             return st;
         },
         {StatusCode::Failure, ErrorCategory::Internal, "RoleCannotWrite"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusCode st = c.call(h_);
        EXPECT_EQ(handle_error(h_, st), c.expected);
    }
    // The count of 0 shows that no case inserted a row.
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
}

TEST_F(Statements, AFailureStaysUntilTheNextFailure) {
    script("create table t(a)");
    // Puts the handle in a known failure state, which the rest of the test watches.
    ASSERT_EQ(fail_known(), kKnownFailure);
    // Successful calls of every kind leave it in place.
    CExecResult out{};
    ASSERT_EQ(qavelbase_exec(h_, "insert into t values (1)", nullptr, 0, &out, nullptr), StatusCode::Ok);
    ASSERT_EQ(qavelbase_exec_script(h_, "insert into t values (2)", nullptr), StatusCode::Ok);
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:2"});
    // Both successful writes above left the recorded failure untouched.
    EXPECT_EQ(handle_error(h_, kKnownFailure.status), kKnownFailure);
    // The next failure replaces it whole.
    CResultSet* r = nullptr;
    StatusCode st = qavelbase_query(h_, "update t set a = 0", nullptr, 0, &r);
    EXPECT_EQ(handle_error(h_, st),
              (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "statement is not read-only"}));
}

TEST_F(Statements, ParametersThatCannotBeConvertedAreMisuse) {
    script("create table t(a, b)");
    static const uint8_t some[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        const CValue* values;
        uint64_t count;
        const char* message;
    };
    // Type 5 is one past the highest code used in these tests; text of length 3 comes with a null
    // pointer; the blob length is one past kMaxValueBytes; and there is one value more than
    // kMaxParamValues allows.
    const CValue bad_type[2] = {integer(1), bytes(5, nullptr, 0)};
    const CValue null_bytes[2] = {integer(1), bytes(3, nullptr, 3)};
    const CValue too_large[2] = {integer(1), bytes(4, some, kMaxValueBytes + 1)};
    const std::vector<CValue> too_many(kMaxParamValues + 1, null_value());
    const std::vector<Case> cases = {
        {"null array", nullptr, 2, "NullValues"},
        {"type above 4", bad_type, 2, "InvalidValueType"},
        {"text without bytes", null_bytes, 2, "NullValueBytes"},
        {"blob above 64 MiB", too_large, 2, "ValueTooLarge"},
        {"too many values", too_many.data(), too_many.size(), "TooManyValues"},
    };
    // fail_known() gives the same error each time, and calling it between the query and the exec
    // resets the handle, so the exec check cannot pass on the error the query left.
    const HandleError before = fail_known();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HandleError expected{StatusCode::Misuse, ErrorCategory::Misuse, c.message};
        CResultSet* r = stale_result();
        EXPECT_EQ(handle_error(h_, qavelbase_query(h_, "select ?1, ?2", c.values, c.count, &r)), expected);
        EXPECT_EQ(r, nullptr);
        ASSERT_EQ(fail_known(), before);
        // The fields start out non-zero, so the checks below show a refused exec clears changes
        // and has_rowid.
        CExecResult out = {7, 7, 1, 1};
        CResultSet* returning = stale_result();
        EXPECT_EQ(handle_error(h_, qavelbase_exec(h_, "insert into t values (?1, ?2)", c.values, c.count, &out,
                                                  &returning)),
                  expected);
        EXPECT_EQ(out.changes, 0u);
        EXPECT_EQ(out.has_rowid, 0);
        EXPECT_EQ(returning, nullptr);
        ASSERT_EQ(fail_known(), before);
    }
    // No refused exec inserted a row.
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
}

}  // namespace
}  // namespace qv::test
