// Result sets: construction from a value table and the accessors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "engine/api/qavelbase.h"
#include "engine/api/result_set.h"
#include "tests/api/counting_source.h"

namespace qv {
namespace {

// A two-column table, the way a query builds one: names not NUL-terminated,
// text bytes copied into the arena.
ValueTable sample_table(MemorySource& source) {
    // The arena draws from the counting source, so the tests can check that every block is given
    // back.
    ValueTable t{.arena = Arena(source)};
    t.column_count = 2;
    t.column_names = t.arena.allocate_array<TextSpan>(2);
    // "idx" cut to "id": the stored name has no NUL of its own.
    t.column_names[0] = {t.arena.copy("idx", false), 2};
    t.column_names[1] = {t.arena.copy("name", false), 4};
    t.row_count = 3;
    t.rows = t.arena.allocate_array<ValueRow>(3);
    // Five bytes with a NUL in the middle, so only the stored length, not a terminator, can give
    // the text back whole.
    const char* hello = t.arena.copy(std::string_view("h\0llo", 5), false);
    const TypedValue r0[] = {TypedValue::of_integer(-7), TypedValue::of_text(hello, 5)};
    // Empty blob and empty text with null data; the result set must return them as non-null
    // pointers with length 0.
    const TypedValue r1[] = {TypedValue::null(), TypedValue::of_blob(nullptr, 0)};
    const TypedValue r2[] = {TypedValue::of_real(0.25), TypedValue::of_text(nullptr, 0)};
    const TypedValue* src[] = {r0, r1, r2};
    for (int i = 0; i < 3; i++) {
        t.rows[i].cells = t.arena.allocate_array<TypedValue>(2);
        // sizeof(r0) covers both TypedValue cells of a row.
        std::memcpy(t.rows[i].cells, src[i], sizeof(r0));
        t.rows[i].count = 2;
    }
    return t;
}

struct ResultSetFree {
    void operator()(CResultSet* r) const { qavelbase_result_free(r); }
};
using ResultSetPtr = std::unique_ptr<CResultSet, ResultSetFree>;

// On failure the expectation is recorded and a null pointer is returned, which the callers' null
// checks then stop on.
ResultSetPtr make(ValueTable&& t) {
    auto r = make_c_result_set(std::move(t));
    EXPECT_TRUE(r.has_value());
    return ResultSetPtr(r.value_or(nullptr));
}

// Every byte is set to a non-zero pattern, so a field the accessor does not write shows up as
// wrong.
CValue garbage() {
    CValue v;
    std::memset(&v, 0x5A, sizeof v);
    return v;
}

TEST(ResultSet, CellsByType) {
    CountingSource source;
    ResultSetPtr rs = make(sample_table(source));
    ASSERT_NE(rs, nullptr);
    struct Case {
        uint64_t row, column;
        uint32_t type;
        int64_t integer;
        double real;
        std::string_view bytes;
    };
    // Type numbers follow the value record: 0 null, 1 integer, 2 real, 3 text, 4 blob.
    const Case cases[] = {
        {0, 0, 1, -7, 0, {}},
        {0, 1, 3, 0, 0, std::string_view("h\0llo", 5)},
        {1, 0, 0, 0, 0, {}},
        {1, 1, 4, 0, 0, ""},
        {2, 0, 2, 0, 0.25, {}},
        {2, 1, 3, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "row " << c.row << " column " << c.column);
        CValue out = garbage();
        ASSERT_EQ(qavelbase_result_cell(rs.get(), c.row, c.column, &out), StatusCode::Ok);
        EXPECT_EQ(out.type, c.type);
        // The fields of other types are zeroed.
        EXPECT_EQ(out.integer, c.integer);
        EXPECT_EQ(out.real, c.real);
        if (c.type == 3 || c.type == 4) {
            ASSERT_NE(out.data, nullptr);  // empty, not NULL
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(out.data), out.length), c.bytes);
        } else {
            EXPECT_EQ(out.data, nullptr);
            EXPECT_EQ(out.length, 0u);
        }
    }
}

TEST(ResultSet, CellOutOfRangeIsMisuseWithOutZeroed) {
    CountingSource source;
    ResultSetPtr rs = make(sample_table(source));
    struct Case {
        const char* name;
        const CResultSet* rs;
        uint64_t row, column;
    };
    // Bounds are exclusive: a row equal to the row count or a column equal to the cell count is
    // already out, as is UINT64_MAX.
    const Case cases[] = {
        {"row = row count", rs.get(), 3, 0},
        {"column = cell count", rs.get(), 0, 2},
        {"huge row", rs.get(), UINT64_MAX, 0},
        {"null result set", nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CValue out = garbage();
        EXPECT_EQ(qavelbase_result_cell(c.rs, c.row, c.column, &out), StatusCode::Misuse);
        CValue zero;
        std::memset(&zero, 0, sizeof zero);
        // On Misuse, out must be zeroed byte for byte, padding included, not left holding the
        // garbage pattern.
        EXPECT_EQ(std::memcmp(&out, &zero, sizeof out), 0);
    }
    // A null out pointer is Misuse as well, with nothing to zero.
    EXPECT_EQ(qavelbase_result_cell(rs.get(), 0, 0, nullptr), StatusCode::Misuse);
}

TEST(ResultSet, NamesAndCounts) {
    CountingSource source;
    ResultSetPtr rs = make(sample_table(source));
    EXPECT_EQ(qavelbase_result_row_count(rs.get()), 3u);
    EXPECT_EQ(qavelbase_result_column_count(rs.get()), 2u);
    EXPECT_STREQ(qavelbase_result_column_name(rs.get(), 0), "id");
    EXPECT_STREQ(qavelbase_result_column_name(rs.get(), 1), "name");
    // A column index past the count and a null result set give a null name; a null result set also
    // reports 0 rows and 0 columns.
    EXPECT_EQ(qavelbase_result_column_name(rs.get(), 2), nullptr);
    EXPECT_EQ(qavelbase_result_column_name(nullptr, 0), nullptr);
    EXPECT_EQ(qavelbase_result_row_count(nullptr), 0u);
    EXPECT_EQ(qavelbase_result_column_count(nullptr), 0u);
}

TEST(ResultSet, ColumnsWithoutRows) {
    ValueTable t;
    t.column_count = 1;
    t.column_names = t.arena.allocate_array<TextSpan>(1);
    // An empty name copied with length 0 must come back as an empty C string, not null.
    t.column_names[0] = {t.arena.copy("", false), 0};
    ResultSetPtr rs = make(std::move(t));
    EXPECT_EQ(qavelbase_result_row_count(rs.get()), 0u);
    EXPECT_STREQ(qavelbase_result_column_name(rs.get(), 0), "");
}

TEST(ResultSet, FreeReturnsEveryBuffer) {
    CountingSource source;
    ResultSetPtr rs = make(sample_table(source));
    EXPECT_GT(source.live(), 0);
    rs.reset();
    // Freeing the result set returns every block the table took from the source, so the result set
    // owns the table's whole arena.
    EXPECT_EQ(source.live(), 0);
    qavelbase_result_free(nullptr);
}

TEST(ResultSet, OutOfMemoryFreesTheWholeArena) {
    // Exhaust the source at the first allocation that make_c_result_set makes
    // once the table fills its chunk, by forcing a chunk per name copy.
    for (int allowed = 0; allowed < 3; allowed++) {
        SCOPED_TRACE(allowed);
        CountingSource source;
        ValueTable t{.arena = Arena(source)};
        t.column_count = 2;
        t.column_names = t.arena.allocate_array<TextSpan>(2);
        static const std::string long_name(8000, 'n');  // too big for a shared chunk
        // The names point at a string outside the arena, so building the result set must copy
        // them.
        t.column_names[0] = {long_name.data(), long_name.size()};
        t.column_names[1] = {long_name.data(), long_name.size()};
        // The names array was taken before this, so allowed counts only make_c_result_set's own
        // requests: at 0 or 1 a name copy finds no block and OutOfMemory comes back, at 2 both
        // names fit.
        source.fail_after(allowed);
        auto r = make_c_result_set(std::move(t));
        if (allowed < 2) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), Error::OutOfMemory);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(std::string_view(qavelbase_result_column_name(*r, 1)), long_name);
            qavelbase_result_free(*r);
        }
        // In every branch nothing is left live: a failed build frees the arena whole.
        EXPECT_EQ(source.live(), 0);
    }
}

}  // namespace
}  // namespace qv
