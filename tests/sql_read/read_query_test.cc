/*
 * Tests the read path through ReadFixture, whose tables include a reserved __qavel_meta. The
 * parameterized suite runs every TEST_P twice: once on the write connection and once on a
 * short-lived connection opened per query. Between them the cases cover row, byte and step limits,
 * refusal of writes, settings and reserved tables through the authorizer, parameter counts,
 * storage classes of cells, single-statement execution, empty statements and cleanup after
 * allocation failures. Separate tests cover a missing image, the map size of short-lived
 * connections, the capture guard, the step-budget callback and over-long statement text.
 */
#include <sys/mman.h>

#include <climits>
#include <cstring>

#include "engine/sql/capture_authorizer.h"
#include "tests/api/counting_source.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

// Every read behaves alike on the engine's write connection and on a
// short-lived connection of its own.
class ReadQuery : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        f_.create(
            "create table t(id integer primary key, v);"
            "insert into t(v) values (10), (20), (30);"
            "create table ab(ab);"
            "create table __qavel_meta(key text primary key, value);"
            "insert into __qavel_meta values ('write_seq', 7)");
        // With the write connection closed, each query has to open a short-lived connection of its
        // own.
        if (short_lived()) f_.close_write_connection_now();
    }
    bool short_lived() const { return GetParam(); }
    ReadFixture f_;
};

// Names the two instances WriteConnection and ShortLived in test output.
INSTANTIATE_TEST_SUITE_P(Connections, ReadQuery, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ShortLived" : "WriteConnection"; });

TEST_P(ReadQuery, RowLimitAllowsExactlyTheLimit) {
    struct Case {
        uint64_t max_rows;
        const char* sql;
        bool ok;
    };
    // A limit equal to the row count passes, one fewer fails, 0 means no limit, and an empty
    // result passes any limit.
    const Case cases[] = {
        {2, "select v from t where id <= 2", true},
        {2, "select v from t", false},
        {0, "select v from t", true},
        {1, "select v from t where id > 99", true},
        {3, "select v from t", true},
    };
    for (const Case& c : cases) {
        auto table = f_.query(c.sql, {}, QueryLimits{.max_rows = c.max_rows});
        if (c.ok) {
            EXPECT_TRUE(table) << c.sql;
        } else {
            ASSERT_FALSE(table) << c.sql;
            EXPECT_EQ(table.error(), Error::QueryRowLimit) << c.sql;
        }
    }
}

TEST_P(ReadQuery, ByteLimitCountsNamesAndCells) {
    // Column "ab" costs 2 bytes, each integer 8, each text its length, NULL 0.
    struct Case {
        const char* sql;
        uint64_t max_bytes;
        bool ok;
    };
    // Worked example: "select 1 as ab union all select 2" costs 2 for the name plus 8 + 8 for the
    // integers, so 18. A limit of 16 fails and 18 passes.
    const Case cases[] = {
        {"select 1 as ab", 16, true},                                  // 10
        {"select 1 as ab union all select 2", 16, false},              // 18
        {"select 1 as ab union all select 2", 18, true},               // exactly the limit
        {"select 1.5 as ab union all select 2.5", 17, false},          // reals cost 8 too
        {"select 'abcdef' as ab", 8, true},                            // 2 + 6
        {"select 'abcdefg' as ab", 8, false},                          // 2 + 7
        {"select x'0102030405' as ab", 7, true},                       // 2 + 5
        {"select null as ab union all select null union all select null", 2, true},
        {"select 1 as abc where 0", 2, false},                         // the names alone
        {"select 1 as ab union all select 2", 0, true},                // 0: no limit
    };
    for (const Case& c : cases) {
        auto table = f_.query(c.sql, {}, QueryLimits{.max_bytes = c.max_bytes});
        if (c.ok) {
            EXPECT_TRUE(table) << c.sql;
        } else {
            ASSERT_FALSE(table) << c.sql;
            EXPECT_EQ(table.error(), Error::QueryResultTooLarge) << c.sql;
        }
    }
}

constexpr const char* kLongCount =
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 100000) select count(*) from n";

TEST_P(ReadQuery, StepLimitInterruptsLongStatements) {
    // A budget of 1 interrupts the long count, and SQLite's SQLITE_INTERRUPT code and message are
    // recorded as the last SQL error.
    auto stopped = f_.query(kLongCount, {}, QueryLimits{.max_steps = 1});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), Error::SqliteInterrupted);
    EXPECT_EQ(f_.sql().last_sql_error.code, SQLITE_INTERRUPT);
    EXPECT_EQ(f_.sql().last_sql_error.message(), "interrupted");

    // The handler goes with the query: the same statement runs unlimited
    // afterwards, and under budgets that round up or sit at the top.
    for (uint64_t steps : {uint64_t{0}, uint64_t{100'000'000}, UINT64_MAX, UINT64_MAX - 998}) {
        auto done = f_.query(kLongCount, {}, QueryLimits{.max_steps = steps});
        ASSERT_TRUE(done) << steps;
        EXPECT_EQ(done->rows[0].cells[0].payload.integer, 100000);
    }
    // A short statement fits in a budget of one block.
    EXPECT_TRUE(f_.query("select v from t", {}, QueryLimits{.max_steps = 1}));
}

TEST_P(ReadQuery, WritesAreRefusedBeforeBinding) {
    for (const char* sql : {"insert into t(v) values (?1)", "delete from t", "update t set v = ?",
                            "create table other(x)", "drop table ab",
                            "insert into t(v) values (1) returning id"}) {
        auto table = f_.query(sql);
        ASSERT_FALSE(table) << sql;
        EXPECT_EQ(table.error(), Error::WriteInReadQuery) << sql;
    }
    // Both modes end with the write connection closed before counting: t still holds 3 rows and ab
    // was not dropped.
    if (!short_lived()) f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "select count(*) from t"), 3);
    EXPECT_EQ(count_rows(f_, "select count(*) from sqlite_schema where name = 'ab'"), 1);
}

TEST_P(ReadQuery, ReservedTablesAndSettingsAreOutOfReach) {
    struct Case {
        const char* sql;
        const char* message;  // what SQLite says, kept for the error report
    };
    // Reading a column of the reserved table reports the column, even when the table name is
    // upper-case. count(*) reads no column, so it gets only the generic "not authorized".
    const Case cases[] = {
        {"select value from __qavel_meta", "access to __qavel_meta.value is prohibited"},
        {"select value from __QAVEL_META", "access to __qavel_meta.value is prohibited"},
        {"select count(*) from __qavel_meta", "not authorized"},
        {"pragma user_version = 5", "not authorized"},
        {"pragma journal_mode = delete", "not authorized"},
        {"pragma wal_checkpoint", "not authorized"},
        {"attach 'other.db' as other", "not authorized"},
        {"select nope from t", "no such column: nope"},
    };
    for (const Case& c : cases) {
        f_.sql().last_sql_error.clear();
        auto table = f_.query(c.sql);
        ASSERT_FALSE(table) << c.sql;
        EXPECT_EQ(table.error(), Error::SqliteError) << c.sql;
        EXPECT_EQ(f_.sql().last_sql_error.message(), c.message) << c.sql;
    }
    // Reading a setting, or a pragma whose argument names what to read, is a
    // read.
    auto columns = f_.query("pragma table_info(t)");
    ASSERT_TRUE(columns);
    EXPECT_EQ(columns->row_count, 2u);
    auto version = f_.query("pragma user_version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->rows[0].cells[0].payload.integer, 0);
    // The capture guard is reset after every refused statement.
    EXPECT_EQ(f_.sql().capture_guard, 0);
    if (!short_lived()) f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "pragma user_version"), 0);
    // The refused ATTACH never created the file.
    EXPECT_FALSE(std::filesystem::exists(f_.dir() / "other.db"));
}

// SQLite calls "pragma optimize" read-only, yet it runs ANALYZE and writes
// sqlite_stat1: a change to the image that no log entry holds.
TEST(ReadQueryWrites, PragmaThatAnalyzesIsRefused) {
    ReadFixture f;
    f.create(
        "create table t(a, b); create index ta on t(a);"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
        "insert into t select i % 7, i from n");
    for (int i = 0; i < 3; i++) ASSERT_TRUE(f.query("select count(*) from t where a = 3"));
    // Plain, schema-qualified with mixed case, and as a table-valued function: each spelling must
    // be refused.
    for (const char* sql : {"pragma optimize", "PRAGMA main.Optimize", "select * from pragma_optimize"}) {
        f.sql().last_sql_error.clear();
        auto table = f.query(sql);
        ASSERT_FALSE(table) << sql;
        EXPECT_EQ(table.error(), Error::SqliteError) << sql;
        EXPECT_EQ(f.sql().last_sql_error.message(), "not authorized") << sql;
    }
    EXPECT_EQ(f.sql().capture_guard, 0);
    f.close_write_connection_now();
    // No statistics table appeared, so ANALYZE never ran.
    EXPECT_EQ(count_rows(f, "select count(*) from sqlite_schema where name like 'sqlite_stat%'"), 0);
}

TEST_P(ReadQuery, ParametersMustMatchInCount) {
    const TypedValue one = TypedValue::of_integer(1);
    struct Case {
        const char* sql;
        std::vector<TypedValue> values;
        bool ok;
    };
    // ":a" used twice is one parameter, so a single value matches it.
    const Case cases[] = {
        {"select ?1, ?2", {one, one}, true},
        {"select ?1, ?2", {one}, false},
        {"select ?1", {one, one}, false},
        {"select 1", {one}, false},
        {"select :a, :a", {one}, true},
    };
    for (const Case& c : cases) {
        auto table = f_.query(c.sql, c.values);
        if (c.ok) {
            EXPECT_TRUE(table) << c.sql;
        } else {
            ASSERT_FALSE(table) << c.sql;
            EXPECT_EQ(table.error(), Error::ParameterCountMismatch) << c.sql;
        }
    }
}

TEST_P(ReadQuery, CellsKeepTheirStorageClass) {
    const char blob[] = {'\x00', '\x01', '\xff'};
    // INT64_MIN tests the extreme integer, "h\0i" tests embedded NUL bytes that must survive by
    // length, and "é" is two bytes of UTF-8.
    auto table = f_.query("select ?1 as i, ?2 as r, ?3 as s, ?4 as b, null as n, '' as es, x'' as eb, ?5 as raw",
                          {TypedValue::of_integer(INT64_MIN), TypedValue::of_real(-0.25),
                           TypedValue::of_text("h\0i", 3), TypedValue::of_blob(blob, 3),
                           TypedValue::of_text("é", 2)});
    ASSERT_TRUE(table);
    ASSERT_EQ(table->column_count, 8u);
    ASSERT_EQ(table->row_count, 1u);
    const char* names[] = {"i", "r", "s", "b", "n", "es", "eb", "raw"};
    for (uint64_t i = 0; i < 8; i++) EXPECT_EQ(name_of(*table, i), names[i]);
    const TypedValue* c = table->rows[0].cells;
    EXPECT_EQ(c[0].tag, ValueType::Integer);
    EXPECT_EQ(c[0].payload.integer, INT64_MIN);
    EXPECT_EQ(c[1].tag, ValueType::Real);
    EXPECT_EQ(c[1].payload.real, -0.25);
    EXPECT_EQ(c[2].tag, ValueType::Text);
    EXPECT_EQ(text_of(c[2]), std::string_view("h\0i", 3));
    EXPECT_EQ(c[3].tag, ValueType::Blob);
    EXPECT_EQ(text_of(c[3]), std::string_view(blob, 3));
    EXPECT_EQ(c[4].tag, ValueType::Null);
    // Empty values are not NULL, and never point at nothing.
    EXPECT_EQ(c[5].tag, ValueType::Text);
    EXPECT_EQ(c[5].payload.bytes.length, 0u);
    // Empty text and blob keep their type and a non-null pointer, so a caller can tell them from
    // NULL.
    EXPECT_NE(c[5].payload.bytes.data, nullptr);
    EXPECT_EQ(c[6].tag, ValueType::Blob);
    EXPECT_EQ(c[6].payload.bytes.length, 0u);
    EXPECT_NE(c[6].payload.bytes.data, nullptr);
    EXPECT_EQ(text_of(c[7]), "é");
}

TEST_P(ReadQuery, OnlyTheFirstStatementRuns) {
    // The insert after the semicolon is ignored; the count stays 3 when checked afterwards.
    auto table = f_.query("select count(*) from t; insert into t(v) values (99)");
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rows[0].cells[0].payload.integer, 3);
    // A text that is not NUL-terminated is read by its length only.
    const char text[] = "select 7xyz";
    // The first 8 bytes are "select 7", so the trailing "xyz" is never parsed.
    auto cut = f_.query(std::string_view(text, 8));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->rows[0].cells[0].payload.integer, 7);
    if (!short_lived()) f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "select count(*) from t"), 3);
}

TEST_P(ReadQuery, EmptyStatementIsMisuse) {
    // Each of these prepares no statement, and each is reported as SqliteMisuse.
    for (const char* sql : {"", "   ", "-- only a comment", ";"}) {
        auto table = f_.query(sql);
        ASSERT_FALSE(table) << sql;
        EXPECT_EQ(table.error(), Error::SqliteMisuse) << sql;
    }
}

TEST_P(ReadQuery, FailuresFreeEverything) {
    // Fail each allocation in turn until the query succeeds: each failure is
    // OutOfMemory and leaves nothing allocated.
    for (int n = 0;; n++) {
        CountingSource memory;
        memory.fail_after(n);
        const char* sql = "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000) "
                          "select i, 'row ' || i, randomblob(100) from n";
        // Runs against the fixture's source directly, with the counting allocator as the memory
        // for the result.
        auto table = execute_read_query(f_.source(), memory, sql, {}, {});
        if (table) {
            EXPECT_EQ(table->row_count, 3000u);
            break;
        }
        EXPECT_EQ(table.error(), Error::OutOfMemory);
        // Nothing is still allocated from the counting source after the failure.
        EXPECT_EQ(memory.live(), 0);
        ASSERT_LT(n, 1000);
    }
}

TEST(ReadQueryConnection, MissingImageIsNotCreated) {
    ReadFixture f;
    auto table = f.query("select 1");
    ASSERT_FALSE(table);
    // The image file does not exist, and the read must not create it.
    EXPECT_EQ(table.error(), Error::NoDatabaseImage);
    EXPECT_FALSE(std::filesystem::exists(f.dir() / "current.db"));
}

TEST(ReadQueryConnection, ShortLivedConnectionReportsItsMapSize) {
    ReadFixture f;
    f.create("create table t(x)");
    f.close_write_connection_now();
    f.sql().mmap_size = 1 << 20;
    // -1 marks the value as unset, so the next check proves the short-lived connection wrote its
    // map size back.
    f.sql().effective_mmap_size = -1;
    ASSERT_TRUE(f.query("select * from t"));
    EXPECT_EQ(f.sql().effective_mmap_size, 1 << 20);
    EXPECT_FALSE(f.sql().connection_open());
    // A map size that cannot be had fails the open, and leaves no older
    // message behind to be reported with it.
    f.sql().last_sql_error.set("UNIQUE constraint failed: t.x", 2067);
    f.sql().mmap_size = kMaxMmapSize + 1;
    auto refused = f.query("select * from t");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::SqliteMisuse);
    EXPECT_FALSE(f.sql().last_sql_error.is_set());
}

TEST(ReadQueryConnection, GuardIsOnlySetWhileTheStatementRuns) {
    ReadFixture f;
    f.create("create table t(x)");
    // The probe function returns the guard byte it is given as user data, which exposes the
    // guard's value while the statement runs.
    sqlite3_create_function_v2(
        f.db(), "guard_probe", 0, SQLITE_UTF8, &f.sql().capture_guard,
        [](sqlite3_context* context, int, sqlite3_value**) {
            sqlite3_result_int(context, *static_cast<uint8_t*>(sqlite3_user_data(context)));
        },
        nullptr, nullptr, nullptr);
    auto table = f.query("select guard_probe()");
    ASSERT_TRUE(table);
    // While the statement runs, the guard carries both the active and the read-only flag.
    EXPECT_EQ(table->rows[0].cells[0].payload.integer, kGuardActive | kGuardReadOnly);
    EXPECT_EQ(f.sql().capture_guard, 0);
    ASSERT_FALSE(f.query("select * from nope"));
    EXPECT_EQ(f.sql().capture_guard, 0);
}

TEST(StepBudget, InterruptsOnlyOnceTheBudgetIsUsed) {
    // With a budget of 2, two calls return 0 and use it up. After that every call returns 1 to
    // interrupt, and the budget stays at 0 instead of wrapping.
    uint64_t budget = 2;
    EXPECT_EQ(step_budget_callback(&budget), 0);
    EXPECT_EQ(step_budget_callback(&budget), 0);
    EXPECT_EQ(step_budget_callback(&budget), 1);
    EXPECT_EQ(step_budget_callback(&budget), 1);
    EXPECT_EQ(budget, 0u);
}

// A text longer than an int can say is refused without being read past its
// end or cut into a shorter statement.
TEST(ReadQueryConnection, TextBeyondTwoGigabytesIsRefused) {
    ReadFixture f;
    f.create("create table t(x)");
    // Two bytes past INT_MAX, a length that an int cannot hold.
    const size_t size = size_t{INT_MAX} + 2;
    // A private anonymous mapping with MAP_NORESERVE lets untouched pages cost nothing.
    void* region = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    char* text = static_cast<char*>(region);
    // Only the start and the last page are written; every byte in between stays zero.
    std::memcpy(text, "select 1 /*", 11);
    std::memset(text + size - 4096, 'x', 4096);
    auto table = f.query(std::string_view(text, size));
    // The mapping is released before any assertion, so a failing check cannot leave it behind.
    munmap(region, size);
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error(), Error::SqliteError);
    // The text is refused by its length as "statement too long", not parsed.
    EXPECT_EQ(f.sql().last_sql_error.message(), "statement too long");
}

}  // namespace
}  // namespace qv::test
