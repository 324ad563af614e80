#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/sql/sql_state.h"
#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Rows 1 .. n, for a query to compute something per row.
std::string rows(int n) {
    return "with recursive s(i) as (select 1 union all select i + 1 from s where i < " + std::to_string(n) + ") ";
}

TEST(RandomFunctions, KeepSqlitesMeaning) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    sqlite3* c = db.get();
    struct Case {
        const char* sql;
        const char* value;  // "type:length" of the result
    } cases[] = {
        {"randomblob(16)", "blob:16"},
        {"randomblob(0)", "blob:1"},
        {"randomblob(-5)", "blob:1"},
        {"randomblob(NULL)", "blob:1"},
        {"randomblob('abc')", "blob:1"},
        {"randomblob('12')", "blob:12"},
        {"randomblob(2.9)", "blob:2"},
        {"randomblob(300)", "blob:300"},
        {"randomblob(1000000)", "blob:1000000"},
        {"random()", "integer:"},
    };
    for (const Case& k : cases) {
        std::string sql = std::string("select typeof(v) || ':' || iif(typeof(v) = 'blob', length(v), '') from (select ") +
                          k.sql + " v)";
        SqlOutcome out = run_sql(c, sql);
        EXPECT_EQ(out.code, SQLITE_OK) << k.sql << ": " << out.error;
        EXPECT_EQ(out.text, k.value) << k.sql;
    }

    // Every call draws anew, even with constant arguments, and random()
    // covers both signs.
    SqlOutcome drawn = run_sql(c, rows(500) + "select count(distinct randomblob(16)) || ' ' || "
                                              "count(distinct random()) || ' ' || (min(random()) < 0) || "
                                              "(max(random()) > 0) from s");
    ASSERT_EQ(drawn.code, SQLITE_OK) << drawn.error;
    EXPECT_EQ(drawn.text, "500 500 11");

    // Above the connection's length limit, as SQLite refuses its own.
    SqlOutcome too_big = run_sql(c, "select randomblob(2000000000)");
    EXPECT_EQ(too_big.code, SQLITE_TOOBIG);
    EXPECT_EQ(too_big.error, "string or blob too big");
    sqlite3_limit(c, SQLITE_LIMIT_LENGTH, 1000);
    EXPECT_EQ(run_sql(c, "select length(randomblob(1000))").real, 1000);
    EXPECT_EQ(run_sql(c, "select randomblob(1001)").code, SQLITE_TOOBIG);

    EXPECT_EQ(run_sql(c, "select random(1)").error, "wrong number of arguments to function random()");

    // A default or a check may draw, as with SQLite's own; an index or a
    // generated column may not.
    ASSERT_EQ(run_sql(c, "create table t(k, v blob default (randomblob(8)) check (length(randomblob(1)) = 1))").code,
              SQLITE_OK);
    ASSERT_EQ(run_sql(c, "insert into t(k) values (1), (2)").code, SQLITE_OK);
    EXPECT_EQ(run_sql(c, "select count(distinct v) || ':' || sum(length(v)) from t").text, "2:16");
    for (const char* refused : {"create index r on t(randomblob(k))", "create index r on t(k) where random() > 0",
                                "create table g(x, y as (random()))"}) {
        SqlOutcome out = run_sql(c, refused);
        EXPECT_EQ(out.code, SQLITE_ERROR) << refused;
        EXPECT_NE(out.error.find("non-deterministic"), std::string::npos) << refused << ": " << out.error;
    }
}

// A read computing a 1 MB random blob per row, for a few seconds, on a
// read-only connection as the read pool opens them, beside the engine's
// write connection on the same file.
class RandomblobRead : public ::testing::Test {
protected:
    void SetUp() override {
        sql_.database_path = dir_ / "current.db";
        ASSERT_TRUE(open_write_connection(sql_));
        ASSERT_TRUE(exec_sql(sql_.write_connection().value(), "create table t(x)"));
        auto opened = open_sqlite_connection(sql_.database_path.c_str(), 0, ConnectionAccess::read_only);
        ASSERT_TRUE(opened.has_value());
        reader_ = std::move(opened->connection);
    }
    // Nothing to fold into a file about to be removed.
    void TearDown() override {
        reader_.reset();
        close_write_connection(sql_, WalOnClose::keep);
    }

    struct Span {
        Clock::time_point start, end;
        Clock::duration length() const { return end - start; }
    };

    // Runs the read: one blob of 64 MB, which SQLite's own randomblob()
    // fills holding its generator's lock throughout. `began`, when given,
    // is set just before the blob is drawn.
    Span run_read(std::promise<void>* began = nullptr) {
        EXPECT_EQ(sqlite3_create_function_v2(reader_.get(), "began", 0, SQLITE_UTF8, began, signal_began, nullptr,
                                             nullptr, nullptr),
                  SQLITE_OK);
        Span span;
        span.start = Clock::now();
        SqlOutcome out = run_sql(reader_.get(), "select began() + length(randomblob(67108864))");
        span.end = Clock::now();
        EXPECT_EQ(out.code, SQLITE_OK) << out.error;
        EXPECT_EQ(out.text, "67108864");
        return span;
    }

    static void signal_began(sqlite3_context* context, int, sqlite3_value**) {
        if (auto* began = static_cast<std::promise<void>*>(sqlite3_user_data(context))) began->set_value();
        sqlite3_result_int(context, 0);
    }

    TempDir dir_;
    SqlState sql_;
    SqliteConnection reader_;
};

// Writes drawing random keys go on beside the read: none waits for it.
TEST_F(RandomblobRead, WritesDrawingRandomBytesGoOn) {
    std::atomic<bool> stop{false};
    std::promise<void> first_write;
    std::vector<Clock::time_point> writes;
    std::thread writer([&] {
        sqlite3* c = sql_.write_connection().value();
        while (!stop.load()) {
            if (!exec_sql(c, "insert into t values (randomblob(2000))")) {
                ADD_FAILURE() << "a write failed";
                return;
            }
            writes.push_back(Clock::now());
            if (writes.size() == 1) first_write.set_value();
        }
    });
    bool writing = first_write.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    Span read = writing ? run_read() : Span{};
    stop = true;
    writer.join();
    ASSERT_TRUE(writing);

    Clock::duration longest = Clock::duration::zero();
    Clock::time_point last = read.start;
    size_t during = 0;
    for (Clock::time_point w : writes) {
        if (w <= read.start) continue;
        if (w >= read.end) break;
        longest = std::max(longest, w - last);
        last = w;
        during++;
    }
    longest = std::max(longest, read.end - last);
    EXPECT_LT(longest, read.length() / 2)
        << during << " writes during a read of " << std::chrono::duration<double>(read.length()).count() << " s";
}

// A connection opens and reads beside the read, as the read pool opens a
// spare while another read runs.
TEST_F(RandomblobRead, AConnectionOpensBesideIt) {
    std::promise<void> began;
    std::future<void> started = began.get_future();
    Span read;
    std::thread reader([&] { read = run_read(&began); });
    std::optional<Clock::duration> open;
    if (started.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        Clock::time_point before = Clock::now();
        auto opened = open_sqlite_connection(sql_.database_path.c_str(), 0, ConnectionAccess::read_only);
        if (opened) {
            EXPECT_EQ(run_sql(opened->connection.get(), "select count(*) from t").real, 0);
            open = Clock::now() - before;
        }
    }
    reader.join();
    ASSERT_TRUE(open.has_value());
    EXPECT_LT(*open, read.length() / 2) << "open took " << std::chrono::duration<double>(*open).count()
                                        << " s beside a read of "
                                        << std::chrono::duration<double>(read.length()).count() << " s";
}

}  // namespace
}  // namespace qv::test
