/*
 * Checks that statements are described and their parameters named without running anything, once
 * with the write connection kept and once with only short-lived connections. describe_statement
 * reports counts and flags for the first statement, and notes whether anything other than blanks
 * and semicolons follows it. Its failures return an error code and leave the connection's message
 * in last_sql_error. statement_parameter_name returns a parameter's name with its prefix, cut to
 * at most 256 bytes at a character boundary, and copy_parameter_name copies that name into a
 * caller's buffer. Each parameterized test also checks that capture_guard is back at 0 afterwards.
 */
#include <cstring>

#include "engine/sql/statement_description.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

class Describe : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        f_.create("create table t(a, b); create table __qavel_meta(key, value)");
        // The parameter true closes the write connection here, so every call in the test goes
        // through a short-lived connection.
        if (GetParam()) f_.close_write_connection_now();
    }
    ReadFixture f_;
};

INSTANTIATE_TEST_SUITE_P(Connections, Describe, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShortLived" : "WriteConnection"; });

TEST_P(Describe, ReportsTheFirstStatement) {
    struct Case {
        const char* sql;
        uint32_t parameters;
        uint32_t columns;
        uint8_t read_only;
        uint8_t has_tail;
    };
    // A tail counts only when it holds more than blanks and semicolons, so the trailing comment
    // counts. "select ?3" has 3 parameters because the highest index sets the count.
    const Case cases[] = {
        {"select a, b from t where a = ?", 1, 2, 1, 0},
        {"select 1;", 0, 1, 1, 0},
        {"select 1; \t\r\n ;; ", 0, 1, 1, 0},
        {"select 1; select 2", 0, 1, 1, 1},
        {"select 1; -- trailing comment", 0, 1, 1, 1},
        {"insert into t values (?1, :b)", 2, 0, 0, 0},
        {"insert into t values (?, ?) returning a", 2, 1, 0, 0},
        {"delete from t; drop table t", 0, 0, 0, 1},
        {"select ?3", 3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        auto info = describe_statement(f_.source(), c.sql);
        ASSERT_TRUE(info) << c.sql;
        EXPECT_EQ(info->parameter_count, c.parameters) << c.sql;
        EXPECT_EQ(info->column_count, c.columns) << c.sql;
        EXPECT_EQ(info->read_only, c.read_only) << c.sql;
        EXPECT_EQ(info->has_tail, c.has_tail) << c.sql;
    }
    EXPECT_EQ(f_.sql().capture_guard, 0);
    // Described, never run.
    if (!GetParam()) f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "select count(*) from sqlite_schema where name = 't'"), 1);
}

TEST_P(Describe, FailuresKeepTheConnectionMessage) {
    struct Case {
        const char* sql;
        Error error;
        const char* message;  // null: not checked
    };
    // Empty text and text of separators only yield no statement, which is reported as
    // SqliteMisuse.
    const Case cases[] = {
        {"", Error::SqliteMisuse, nullptr},
        {" ; ", Error::SqliteMisuse, nullptr},
        {"select nope from t", Error::SqliteError, "no such column: nope"},
        {"select * from __qavel_meta", Error::SqliteError, "access to __qavel_meta.key is prohibited"},
        {"pragma user_version = 3", Error::SqliteError, "not authorized"},
    };
    for (const Case& c : cases) {
        f_.sql().last_sql_error.clear();
        auto info = describe_statement(f_.source(), c.sql);
        ASSERT_FALSE(info) << c.sql;
        EXPECT_EQ(info.error(), c.error) << c.sql;
        if (c.message != nullptr) {
            EXPECT_EQ(f_.sql().last_sql_error.message(), c.message) << c.sql;
        }
    }
    EXPECT_EQ(f_.sql().capture_guard, 0);
    if (!GetParam()) f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "pragma user_version"), 0);
}

TEST_P(Describe, ParameterNamesKeepTheirPrefix) {
    const char* sql = "select :ab, ?2, @long_name, $d, ?";
    struct Case {
        uint32_t index;
        const char* name;  // null: ParameterCountMismatch
    };
    // Indexes are 1-based over five parameters, so 0 and 6 are out of range. Index 5 is the bare
    // "?", which has no name and gives an empty string.
    const Case cases[] = {
        {0, nullptr}, {1, ":ab"}, {2, "?2"}, {3, "@long_name"}, {4, "$d"}, {5, ""}, {6, nullptr},
    };
    for (const Case& c : cases) {
        auto name = statement_parameter_name(f_.source(), sql, c.index);
        if (c.name == nullptr) {
            ASSERT_FALSE(name) << c.index;
            EXPECT_EQ(name.error(), Error::ParameterCountMismatch);
        } else {
            ASSERT_TRUE(name) << c.index;
            EXPECT_EQ(std::string_view(name->bytes, name->length), c.name) << c.index;
        }
    }
    // A text that fails to prepare gives SqliteError rather than a name.
    auto refused = statement_parameter_name(f_.source(), "select :x from nope", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::SqliteError);
    EXPECT_EQ(f_.sql().capture_guard, 0);
}

TEST(ParameterName, LongNamesAreCutAtACharacterBoundary) {
    ReadFixture f;
    f.create("create table t(x)");
    // The name is ':' plus 254 'a', which is 255 bytes, followed by the two-byte character.
    // Keeping 256 bytes would split that character, so the cut falls back to 255.
    std::string long_name = ":" + std::string(254, 'a') + "\xc3\xa9" + "tail";  // é spans bytes 256-257
    auto name = statement_parameter_name(f.source(), ("select " + long_name).c_str(), 1);
    ASSERT_TRUE(name);
    EXPECT_EQ(std::string_view(name->bytes, name->length), long_name.substr(0, 255));
    std::string exact = ":" + std::string(255, 'b');
    name = statement_parameter_name(f.source(), ("select " + exact).c_str(), 1);
    ASSERT_TRUE(name);
    // ':' plus 255 'b' is exactly 256 bytes and is kept whole.
    EXPECT_EQ(name->length, 256u);
}

TEST(ParameterName, BufferMustHoldTheNameAndItsTerminator) {
    ParameterName name{};
    std::memcpy(name.bytes, ":a", 2);
    name.length = 2;
    char buffer[4] = {'x', 'x', 'x', 'x'};
    // A 2-byte buffer cannot hold ":a" and its terminator, so the copy fails and leaves the buffer
    // untouched.
    EXPECT_FALSE(copy_parameter_name(name, buffer, 2));
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_TRUE(copy_parameter_name(name, buffer, 3));
    EXPECT_STREQ(buffer, ":a");
    ParameterName nameless{};
    char one[1] = {'x'};
    // A name of length 0 needs only the one byte for its terminator.
    EXPECT_TRUE(copy_parameter_name(nameless, one, 1));
    EXPECT_EQ(one[0], '\0');
}

}  // namespace
}  // namespace qv::test
