/*
 * Checks that query_text_table turns every cell into its text form, with a NULL cell given null
 * data and zero length. It also checks that failed allocations during the conversion free
 * everything already taken, and that write_table_json writes the columns and rows as compact JSON.
 * The fixture's text_table helper runs a query against a one-table database, and json passes that
 * table to the writer.
 */
#include <cstdlib>
#include <string>

#include "engine/sql/query_json.h"
#include "engine/sql/text_table.h"
#include "tests/api/counting_source.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

class TextTables : public ::testing::Test {
protected:
    void SetUp() override { f_.create("create table t(x)"); }

    Result<TextTable> text_table(const char* sql, std::vector<TypedValue> parameters = {}) {
        return query_text_table(f_.source(), heap_memory(), sql, parameters, {});
    }
    std::string json(const char* sql, std::vector<TypedValue> parameters = {}) {
        auto table = text_table(sql, parameters);
        EXPECT_TRUE(table) << sql;
        if (!table) return {};
        char* out = nullptr;
        EXPECT_EQ(write_table_json(*table, &out), StatusCode::Ok);
        // The caller owns the buffer that write_table_json produces and releases it with
        // std::free.
        std::string text = out;
        std::free(out);
        return text;
    }
    ReadFixture f_;
};

TEST_F(TextTables, CellsBecomeTheirTextForm) {
    struct Case {
        const char* expression;
        const char* text;  // null: a NULL cell
    };
    const Case cases[] = {
        {"0", "0"},
        {"-42", "-42"},
        {"9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"1.0", "1.0"},                 // a whole real keeps its point
        {"-3.0", "-3.0"},
        {"0.1", "0.1"},
        {"1.0/3", "0.333333333333333"},  // 15 significant digits
        {"1e300*10", "1.0e+301"},
        {"123456789012345678.0", "1.23456789012346e+17"},
        {"'text'", "text"},
        {"x'414243'", "ABC"},
        {"''", ""},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        std::string sql = std::string("select ") + c.expression;
        auto table = text_table(sql.c_str());
        ASSERT_TRUE(table) << sql;
        const TextSpan& cell = table->rows[0].cells[0];
        if (c.text == nullptr) {
            EXPECT_EQ(cell.data, nullptr) << sql;
            EXPECT_EQ(cell.length, 0u) << sql;
        } else {
            ASSERT_NE(cell.data, nullptr) << sql;
            EXPECT_EQ(std::string_view(cell.data, cell.length), c.text) << sql;
        }
    }
}

// Each pass lets the counting source fail after n allocations and raises n until the query
// succeeds. Every failing pass must report OutOfMemory with no memory still live. The bound of
// 1000 stops the loop if it never succeeds.
TEST_F(TextTables, ConversionFailureFreesTheArena) {
    for (int n = 0;; n++) {
        CountingSource memory;
        memory.fail_after(n);
        auto table = query_text_table(f_.source(), memory,
                                      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 500) "
                                      "select i, i * 0.5, 'x' from n",
                                      {}, {});
        if (table) {
            EXPECT_EQ(table->row_count, 500u);
            // Row 499 holds i = 500, and 500 * 0.5 is the real 250.0, which keeps its point.
            EXPECT_EQ(std::string_view(table->rows[499].cells[1].data, table->rows[499].cells[1].length), "250.0");
            break;
        }
        EXPECT_EQ(table.error(), Error::OutOfMemory);
        EXPECT_EQ(memory.live(), 0);
        ASSERT_LT(n, 1000);
    }
}

TEST_F(TextTables, JsonHasNoWhitespaceAndOnlyStringsOrNull) {
    EXPECT_EQ(json("select 1 as a, null as b"), R"({"columns":["a","b"],"rows":[["1",null]]})");
    EXPECT_EQ(json("select 1 as a where 0"), R"({"columns":["a"],"rows":[]})");
    EXPECT_EQ(json("select 2.0 as \"x y\", '' as e union all select -7, 'q'"),
              R"({"columns":["x y","e"],"rows":[["2.0",""],["-7","q"]]})");
    // Free text is escaped: control bytes, quotes and backslashes; other
    // bytes pass as they are.
    EXPECT_EQ(json("select ?1 as \"q\"\"\"", {TypedValue::of_text("a\x01\"\\\t\n\r\xc3\xa9", 9)}),
              "{\"columns\":[\"q\\\"\"],\"rows\":[[\"a\\u0001\\\"\\\\\\t\\n\\r\xc3\xa9\"]]}");
    EXPECT_EQ(json("select x'00ff' as b"), std::string("{\"columns\":[\"b\"],\"rows\":[[\"\\u0000\xff\"]]}"));
}

}  // namespace
}  // namespace qv::test
