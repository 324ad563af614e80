#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "engine/sql/sql_state.h"
#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

TEST(OpenConnection, HasSearchVectorsAndTheSystemFunctions) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    sqlite3* c = db.get();
    EXPECT_EQ(run_sql(c, "select vec_version()").text, "v0.1.9");
    ASSERT_EQ(run_sql(c, "create virtual table docs using fts5(body)").code, SQLITE_OK);
    ASSERT_EQ(run_sql(c, "insert into docs values ('replicated log'), ('vector search')").code, SQLITE_OK);
    EXPECT_EQ(run_sql(c, "select body from docs where docs match 'vector'").text, "vector search");
    // sqlite-vec's own functions reach the same SQLite.
    SqlOutcome vec = run_sql(c, "select vec_distance_l2('[1, 2]', '[4, 6]')");
    ASSERT_EQ(vec.code, SQLITE_OK) << vec.error;
    // The L2 distance from (1, 2) to (4, 6) is sqrt(3² + 4²) = 5, which a double holds exactly, so
    // plain equality is safe here.
    EXPECT_EQ(vec.real, 5.0);
    // Only the result code is checked: each call succeeds only if the function is registered on
    // this connection for that argument count, and the two blob arguments are the same bytes.
    for (const char* sql : {"select rrf(1)", "select dbsf(1, 1, 1)", "select stddev_samp(1)",
                            "select qavel_vec_distance_cosine(x'0000803f', x'0000803f')",
                            "select qavel_search_debug()"}) {
        SqlOutcome out = run_sql(c, sql);
        EXPECT_EQ(out.code, SQLITE_OK) << sql << ": " << out.error;
    }
}

TEST(OpenConnection, SqlCannotLoadExtensions) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    // Both the one- and two-argument forms are refused with "not authorized" rather than a file
    // error, so the refusal comes before any lookup of the named library.
    for (const char* sql : {"select load_extension('x')", "select load_extension('vec0.so', 'sqlite3_vec_init')"}) {
        SqlOutcome out = run_sql(db.get(), sql);
        EXPECT_NE(out.code, SQLITE_OK) << sql;
        EXPECT_EQ(out.error, "not authorized") << sql;
    }
}

// The bound is inclusive: kMaxMmapSize is accepted and echoed in mmap_size, 0 turns mapping off,
// and one byte more is rejected as SqliteMisuse instead of being clamped.
TEST(OpenConnection, MmapSizeBound) {
    TempDir dir;
    std::string path = dir / "current.db";
    auto at_bound = open_sqlite_connection(path.c_str(), kMaxMmapSize);
    ASSERT_TRUE(at_bound.has_value()) << error_name(at_bound.error());
    EXPECT_EQ(at_bound->mmap_size, int64_t(kMaxMmapSize));
    auto none = open_sqlite_connection(path.c_str(), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->mmap_size, 0);
    auto over = open_sqlite_connection(path.c_str(), kMaxMmapSize + 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), Error::SqliteMisuse);
}

// The directory "missing" is never created, so SQLite itself fails to open the file, which maps to
// SqliteError rather than the SqliteMisuse of a bad argument.
TEST(OpenConnection, UnopenablePathIsSqliteError) {
    TempDir dir;
    std::string path = dir / "missing/current.db";
    auto opened = open_sqlite_connection(path.c_str(), 0);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), Error::SqliteError);
}

TEST(ReadPageSize, ReadsTheDatabasePageSize) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(exec_sql(db.get(), "pragma page_size = 8192; create table t(x)"));
    auto size = read_page_size(db.get());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, 8192u);
}

TEST(ExecSql, MapsResultCodes) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    EXPECT_TRUE(exec_sql(db.get(), "create table t(x primary key); insert into t values (1)"));
    // A primary key clash and an unknown table both come back as SqliteError, so the mapping does
    // not separate constraint failures from other errors.
    EXPECT_EQ(exec_sql(db.get(), "insert into t values (1)").error(), Error::SqliteError);
    EXPECT_EQ(exec_sql(db.get(), "select * from nowhere").error(), Error::SqliteError);
}

// Every test starts with an open write connection on current.db in its own TempDir; a test needing
// another setup first closes it with a checkpoint.
class WriteConnection : public ::testing::Test {
protected:
    void SetUp() override {
        sql_.database_path = dir_ / "current.db";
        ASSERT_TRUE(open_write_connection(sql_));
    }
    std::filesystem::path wal_path() const { return dir_ / "current.db-wal"; }
    TempDir dir_;
    SqlState sql_;
};

TEST_F(WriteConnection, IsPreparedForCapture) {
    sqlite3* c = sql_.write_connection().value();
    ASSERT_TRUE(sql_.connection_open());
    EXPECT_EQ(run_sql(c, "pragma journal_mode").text, "wal");
    // Automatic checkpoints are off, so committed frames stay in the WAL, which the frame counters
    // checked below depend on; synchronous 1 is NORMAL.
    EXPECT_EQ(run_sql(c, "pragma wal_autocheckpoint").real, 0);
    EXPECT_EQ(run_sql(c, "pragma synchronous").real, 1);  // normal
    EXPECT_EQ(run_sql(c, "pragma foreign_keys").real, 1);
    // A new database gets 4096-byte pages, the size the WAL frame sums below assume.
    EXPECT_EQ(sql_.page_size, 4096u);
    EXPECT_EQ(sql_.capture_guard, 0);

    // The WAL hook counts the frames of each commit; nothing checkpoints.
    ASSERT_TRUE(exec_sql(c, "create table t(x)"));
    uint32_t after_create = sql_.wal_frames_committed;
    EXPECT_GT(after_create, 0u);
    ASSERT_TRUE(exec_sql(c, "insert into t values (randomblob(20000))"));
    // A 20000-byte blob over 4096-byte pages fills at least five pages, each logged as its own
    // frame, so the counter grows by at least five; nothing has been captured yet.
    EXPECT_GE(sql_.wal_frames_committed, after_create + 5);
    EXPECT_EQ(sql_.wal_frames_captured, 0u);
}

// The helper connection in the inner block closes before the write connection opens other.db,
// whose existing 8192-byte pages are read back rather than replaced.
TEST_F(WriteConnection, KeepsAnExistingPageSize) {
    close_write_connection(sql_, WalOnClose::checkpoint);
    std::string other = dir_ / "other.db";
    {
        auto opened = open_sqlite_connection(other.c_str(), 0);
        ASSERT_TRUE(opened.has_value());
        ASSERT_TRUE(exec_sql(opened->connection.get(), "pragma page_size = 8192; create table t(x)"));
    }
    sql_.database_path = other;
    ASSERT_TRUE(open_write_connection(sql_));
    EXPECT_EQ(sql_.page_size, 8192u);
}

TEST_F(WriteConnection, FailedOpenLeavesNoConnection) {
    close_write_connection(sql_, WalOnClose::checkpoint);
    sql_.mmap_size = kMaxMmapSize + 1;
    // The refused open must leave no half-open connection; ensure_write_connection with true then
    // opens one with the corrected size, which effective_mmap_size reports.
    EXPECT_EQ(open_write_connection(sql_).error(), Error::SqliteMisuse);
    EXPECT_FALSE(sql_.connection_open());
    sql_.mmap_size = 4096;
    ASSERT_TRUE(ensure_write_connection(sql_, true));
    EXPECT_TRUE(sql_.connection_open());
    EXPECT_EQ(sql_.effective_mmap_size, 4096);
}

TEST_F(WriteConnection, OnlyAWritingRoleGetsOne) {
    close_write_connection(sql_, WalOnClose::checkpoint);
    // With false, ensure_write_connection refuses with RoleCannotWrite and opens nothing.
    EXPECT_EQ(ensure_write_connection(sql_, false).error(), Error::RoleCannotWrite);
    EXPECT_FALSE(sql_.connection_open());
}

// A WAL that may hold an undecided transaction survives the close, and the
// database file itself never sees that transaction.
TEST_F(WriteConnection, CloseCanKeepTheWal) {
    sqlite3* c = sql_.write_connection().value();
    ASSERT_TRUE(exec_sql(c, "create table t(x); insert into t values ('undecided')"));
    close_write_connection(sql_, WalOnClose::keep);
    EXPECT_FALSE(sql_.connection_open());
    ASSERT_TRUE(std::filesystem::exists(wal_path()));
    EXPECT_GT(std::filesystem::file_size(wal_path()), 0u);
    // The main file alone (its WAL moved away) holds no table yet.
    std::filesystem::rename(wal_path(), dir_ / "held-wal");
    {
        // With the WAL renamed away, SQLite sees only the main file, whose sqlite_master is still
        // empty because close kept every frame in the WAL.
        auto alone = open_sqlite_connection(sql_.database_path.c_str(), 0);
        ASSERT_TRUE(alone.has_value());
        EXPECT_EQ(run_sql(alone->connection.get(), "select count(*) from sqlite_master").real, 0);
    }
    // The WAL must be back in place before reopening, so that the open reads its frames and the
    // row appears again.
    std::filesystem::rename(dir_ / "held-wal", wal_path());
    ASSERT_TRUE(open_write_connection(sql_));
    EXPECT_EQ(run_sql(sql_.write_connection().value(), "select x from t").text, "undecided");
}

TEST_F(WriteConnection, DefaultCloseFoldsTheWal) {
    ASSERT_TRUE(exec_sql(sql_.write_connection().value(), "create table t(x); insert into t values (1)"));
    close_write_connection(sql_, WalOnClose::checkpoint);
    // The checkpoint folds every frame into the main file and the WAL file is removed, so a fresh
    // connection reads the row from the main file alone.
    EXPECT_FALSE(std::filesystem::exists(wal_path()));
    auto again = open_sqlite_connection(sql_.database_path.c_str(), 0);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(run_sql(again->connection.get(), "select x from t").real, 1);
}

// An image job owns current.db: once it is handed over nobody gets the
// write connection or a new connection on the file, then only the thread
// that named itself the owner, until the job ends.
TEST_F(WriteConnection, WhileAnImageJobOwnsTheImageOnlyItsThreadGetsIt) {
    // What another thread is given: the write connection, a new connection.
    auto others = [&] {
        std::pair<Error, Error> given;
        // Both requests run on a new thread that is joined at once, so the pair shows what
        // SqlState gives a thread other than the test's; Error::None marks a success.
        std::thread([&] {
            auto shared = sql_.write_connection();
            auto opened = sql_.open_image_connection(0);
            given = {shared ? Error::None : shared.error(), opened ? Error::None : opened.error()};
        }).join();
        return given;
    };
    const std::pair refused(Error::WriteInFlight, Error::WriteInFlight);
    // After reserve_image even the calling thread is refused, until own_image names it as the
    // owner.
    sql_.reserve_image();
    EXPECT_EQ(sql_.write_connection().error(), Error::WriteInFlight);
    EXPECT_EQ(sql_.open_image_connection(0).error(), Error::WriteInFlight);
    EXPECT_EQ(others(), refused);
    sql_.own_image();
    ASSERT_TRUE(sql_.write_connection());
    EXPECT_NE(*sql_.write_connection(), nullptr);
    EXPECT_TRUE(sql_.open_image_connection(0));
    EXPECT_EQ(others(), refused);
    // Opening the write connection anew is refused to the others too.
    close_write_connection(sql_, WalOnClose::checkpoint);
    // Reopening is refused to another thread even though no connection is open at that moment.
    std::thread([&] { EXPECT_EQ(open_write_connection(sql_).error(), Error::WriteInFlight); }).join();
    ASSERT_TRUE(open_write_connection(sql_));
    sql_.free_image();
    // free_image lifts the refusal for every thread.
    EXPECT_EQ(others(), std::pair(Error::None, Error::None));
}

TEST_F(WriteConnection, SaveSqliteErrorCopiesMessageAndCode) {
    sqlite3* c = sql_.write_connection().value();
    ASSERT_TRUE(exec_sql(c, "create table u(x unique); insert into u values (1)"));
    ASSERT_FALSE(exec_sql(c, "insert into u values (1)"));
    save_sqlite_error(sql_.last_sql_error, c);
    EXPECT_EQ(sql_.last_sql_error.message(), "UNIQUE constraint failed: u.x");
    EXPECT_EQ(sql_.last_sql_error.code, SQLITE_CONSTRAINT_UNIQUE);

    // "no such table: " plus 700 letters makes a 715-character message; save_sqlite_error keeps
    // only its first 512 characters.
    std::string long_name(700, 'n');
    ASSERT_FALSE(exec_sql(c, ("select * from " + long_name).c_str()));
    save_sqlite_error(sql_.last_sql_error, c);
    EXPECT_EQ(sql_.last_sql_error.message().size(), 512u);
    EXPECT_EQ(sql_.last_sql_error.message().substr(0, 20), "no such table: nnnnn");
    EXPECT_EQ(sql_.last_sql_error.code, SQLITE_ERROR);
}

}  // namespace
}  // namespace qv::test
