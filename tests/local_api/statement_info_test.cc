// Describing a statement and naming its parameters through a local
// connection.
#include <cstring>

#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

class StatementInfo : public LocalConnection {
protected:
    void SetUp() override {
        LocalConnection::SetUp();
        script("create table t(a, b)");
    }
};

TEST_F(StatementInfo, DescribeFillsTheRecord) {
    struct Case {
        const char* sql;
        CStatementInfo expected;
    };
    // The expected fields are parameter_count, column_count, read_only, has_tail. ":x" takes index
    // 1 and ?5 raises the count to 5. A tail made only of whitespace and semicolons is not a tail,
    // but a comment after the semicolon is.
    const std::vector<Case> cases = {
        {"select a, b from t where a = ?", {1, 2, 1, 0}},
        {"select :x, ?5", {5, 2, 1, 0}},
        {"insert into t values (?1, ?2)", {2, 0, 0, 0}},
        {"insert into t values (1, 2) returning a", {0, 1, 0, 0}},
        {"select 1 ; \t\r\n;; ", {0, 1, 1, 0}},
        {"select 1; select 2", {0, 1, 1, 1}},
        {"update t set a = 1; -- trailing comment", {0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        // Prefilling with 9 shows that describe writes every field.
        CStatementInfo out{9, 9, 9, 9};
        ASSERT_EQ(qavelbase_describe(h_, c.sql, &out), StatusCode::Ok) << qavelbase_errmsg(h_);
        EXPECT_EQ(out.parameter_count, c.expected.parameter_count);
        EXPECT_EQ(out.column_count, c.expected.column_count);
        EXPECT_EQ(out.read_only, c.expected.read_only);
        EXPECT_EQ(out.has_tail, c.expected.has_tail);
    }
    // Describing ran nothing.
    EXPECT_EQ(select("select count(*) from t"), std::vector<std::string>{"i:0"});
}

TEST_F(StatementInfo, DescribeFailuresLeaveTheRecordZeroed) {
    struct Case {
        const char* sql;
        HandleError expected;
    };
    const std::vector<Case> cases = {
        {"select * from missing", {StatusCode::StatementFailed, ErrorCategory::SqlError, "no such table: missing"}},
        {"", {StatusCode::Failure, ErrorCategory::Internal, "SqliteMisuse"}},
        {"select * from __qavel_meta",
         {StatusCode::StatementFailed, ErrorCategory::SqlError, "access to __qavel_meta.key is prohibited"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        CStatementInfo out{9, 9, 9, 9};
        StatusCode st = qavelbase_describe(h_, c.sql, &out);
        EXPECT_EQ(handle_error(h_, st), c.expected);
        // The sum is 0 only when all four fields were reset from 9.
        EXPECT_EQ(out.parameter_count + out.column_count + out.read_only + out.has_tail, 0u);
    }
}

TEST_F(StatementInfo, ParameterNames) {
    struct Case {
        const char* sql;
        uint32_t index;
        const char* name;
    };
    // Nameless parameters, and the unused index 2 between ?1 and ?7, come back as the empty
    // string; a numbered ?7 is named "?7".
    const std::vector<Case> cases = {
        {"select :first, @second, $third", 1, ":first"},
        {"select :first, @second, $third", 3, "$third"},
        {"select ?1, ?7", 7, "?7"},
        {"select ?1, ?7", 2, ""},
        {"select ?", 1, ""},
        {"insert into t values (:a, :b)", 2, ":b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        char buf[32];
        // Filling with 'x' shows that the empty name was written as a NUL and not left over.
        std::memset(buf, 'x', sizeof buf);
        ASSERT_EQ(qavelbase_statement_parameter_name(h_, c.sql, c.index, buf, sizeof buf), StatusCode::Ok)
            << qavelbase_errmsg(h_);
        EXPECT_STREQ(buf, c.name);
    }
}

TEST_F(StatementInfo, ParameterNameFailures) {
    struct Case {
        const char* name;
        const char* sql;
        uint32_t index;
        uint64_t buffer_length;
        HandleError expected;
    };
    const std::vector<Case> cases = {
        {"index 0", "select :a", 0, 32, {StatusCode::Misuse, ErrorCategory::Misuse, "ParameterCountMismatch"}},
        {"index past the count", "select :a", 2, 32,
         {StatusCode::Misuse, ErrorCategory::Misuse, "ParameterCountMismatch"}},
        // The name and its NUL need 6 bytes.
        {"buffer one byte short", "select :name", 1, 5,
         {StatusCode::Misuse, ErrorCategory::Misuse, "parameter name buffer too small"}},
        {"bad SQL", "select from", 1, 32, {StatusCode::StatementFailed, ErrorCategory::SqlError,
                                           "near \"from\": syntax error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every failure, including bad SQL, must still clear the buffer to an empty string.
        char buf[32] = "stale";
        StatusCode st = qavelbase_statement_parameter_name(h_, c.sql, c.index, buf, c.buffer_length);
        EXPECT_EQ(handle_error(h_, st), c.expected);
        EXPECT_EQ(buf[0], '\0');
    }
    // Exactly six bytes succeeds where a length of 5 was refused, so the NUL is counted and
    // nothing more is needed.
    char exact[6];
    ASSERT_EQ(qavelbase_statement_parameter_name(h_, "select :name", 1, exact, sizeof exact), StatusCode::Ok);
    EXPECT_STREQ(exact, ":name");
}

}  // namespace
}  // namespace qv::test
