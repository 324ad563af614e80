// The backup: a copy of the image that the stock sqlite3 shell opens and
// reads back row for row, and the refusals that leave nothing half done.
#include <cstdio>
#include <filesystem>

#include "engine/maintenance/backup.h"
#include "engine/maintenance/snapshot.h"
#include "tests/maintenance/maintenance_test_support.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// Path of the stock sqlite3 shell; the first test skips itself when no file exists here.
constexpr const char* kShell = "/usr/bin/sqlite3";

// Run through the engine before each backup: rows holding integer, real, text, blob and null
// values, an index on the text column, and a second table with one deleted row. The copy must
// carry every one of these exactly.
const char* const kWorkload[] = {
    "create table items(id integer primary key, i integer, r real, s text, b blob, n)",
    "create index items_s on items(s)",
    "insert into items(i, r, s, b, n) values (-9223372036854775808, 0.1, 'plain', x'00ff10', null)",
    "insert into items(i, r, s, b, n) values (42, -1e308, 'ünïcødé ✓', zeroblob(3), 7)",
    "insert into items(i, r, s, b, n) values (0, 2.5, 'it''s \"quoted\"', randomblob(70000), 'text')",
    "create table later(x)",
    "insert into later values (1), (2), (3)",
    "delete from later where x = 2",
};

// The checks both sides run: every row as quoted values, then the schema.
const char* const kReadBack =
    "select id, quote(i), quote(r), quote(s), hex(b), quote(n) from items order by id;\n"
    "select x from later order by x;\n"
    "select type, name, sql from sqlite_master where name not like '__qavel%' order by name;\n";

// Runs `sql` in the stock shell on `db` (read-only); its output lines.
std::vector<std::string> shell_lines(const std::string& db, const std::string& sql, const std::string& scratch) {
    // The SQL reaches the shell through a scratch file on stdin. Stderr is merged into the output,
    // so a shell error shows up as a mismatching line.
    write_text(scratch, sql);
    std::string command = std::string(kShell) + " -readonly '" + db + "' < '" + scratch + "' 2>&1";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A single marker line can never equal the expected rows, so a failed popen makes the
    // comparison fail with a readable value.
    if (pipe == nullptr) return {"<popen failed>"};
    std::string line;
    // Output is split on each newline byte. A last line with no trailing newline is still kept by
    // the check after the loop.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += char(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    int status = ::pclose(pipe);
    // A nonzero wait status from pclose becomes an extra marker line, so a shell that exits badly
    // fails the equality even if its rows matched.
    if (status != 0) lines.push_back("<exit " + std::to_string(status) + ">");
    return lines;
}

// Runs the same three queries as kReadBack, in the same order, so its lines can be compared with
// the shell's line for line.
std::vector<std::string> engine_lines(Engine& e) {
    std::vector<std::string> lines;
    for (const char* statement : {"select id, quote(i), quote(r), quote(s), hex(b), quote(n) from items order by id",
                                  "select x from later order by x",
                                  "select type, name, sql from sqlite_master where name not like '__qavel%' "
                                  "order by name"}) {
        for (const std::string& row : query(e, statement)) lines.push_back(row);
    }
    return lines;
}

TEST(Backup, OpensInTheStockShellWithIdenticalRows) {
    if (!fs::exists(kShell)) GTEST_SKIP() << kShell << " is not installed";
    struct Case {
        const char* name;
        bool close_write_connection;
    };
    // The second case closes the write connection with a checkpoint first, so engine_backup must
    // read the image through a connection of its own.
    for (const Case& c : {Case{"from the write connection", false}, Case{"from a connection of its own", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        for (const char* sql : kWorkload) ASSERT_TRUE(write_sql(*e, sql)) << sql;
        std::vector<std::string> expected = engine_lines(*e);
        // Three items rows, two later rows (1 and 3, with 2 deleted), and three schema rows
        // (items, items_s, later).
        ASSERT_EQ(expected.size(), 3u + 2u + 3u);
        if (c.close_write_connection) close_write_connection(e->sql, WalOnClose::checkpoint);

        std::string backup = dir / "backup.db";
        Status st = engine_backup(*e, backup);
        // On failure, prints the error name and the SQL engine's last message.
        ASSERT_TRUE(st) << error_name(st.error()) << " " << e->sql.last_sql_error.message();
        // Nothing beside the copy: it stands alone.
        EXPECT_FALSE(fs::exists(backup + "-wal"));
        EXPECT_EQ(shell_lines(backup, kReadBack, dir / "read.sql"), expected);
        // The shell prints a single "ok" line when the copy passes integrity_check.
        EXPECT_EQ(shell_lines(backup, "pragma integrity_check;\n", dir / "check.sql"), std::vector<std::string>{"ok"});
    }
}

// For each refusal the test checks the error code and whether an SQL message was recorded. It also
// checks that the destination's bytes are unchanged and that nothing was created inside the data
// directory.
TEST(Backup, RefusalsReportTheCauseAndWriteNothing) {
    struct Case {
        const char* name;
        std::function<std::string(Engine&, const TempDir&)> arrange;  // returns the destination
        Error expected;
        bool sql_message;  // the SQL engine's message is kept
    };
    const Case cases[] = {
        {"an existing non-empty destination",
         [](Engine&, const TempDir& d) {
             write_text(d / "taken.db", "someone else's file");
             return d / "taken.db";
         },
         Error::SqliteError, true},
        {"a destination in a missing folder", [](Engine&, const TempDir& d) { return d / "missing/backup.db"; },
         Error::SqliteError, true},
        {"an empty destination", [](Engine&, const TempDir&) { return std::string(); }, Error::SqliteError, true},
        // SQLite would take this name as a database in memory and write no file.
        {"the in-memory name", [](Engine&, const TempDir&) { return std::string(":memory:"); }, Error::SqliteError,
         true},
        // A copy among the engine's own files could be taken for one of them.
        {"the data directory", [](Engine&, const TempDir& d) { return d / "data/backup.db"; }, Error::SqliteError,
         true},
        {"a folder of the data directory", [](Engine&, const TempDir& d) { return d / "data/consensus/backup.db"; },
         Error::SqliteError, true},
        {"a path through a link to the data directory",
         [](Engine&, const TempDir& d) {
             // The link points at data/consensus, so "link/.." resolves to data itself. Writing
             // there would create data/backup.db, which the loop checks never appears.
             fs::create_directory_symlink(d / "data/consensus", d / "link");
             return d / "link/../backup.db";
         },
         Error::SqliteError, true},
        {"a link that names a new file in the data directory",
         [](Engine&, const TempDir& d) {
             // A relative link at dir/backup.db that names data/fresh.db, which does not exist
             // yet. Writing through the link would create that file, which is checked afterward.
             fs::create_symlink("data/fresh.db", d / "backup.db");
             return d / "backup.db";
         },
         Error::SqliteError, true},
        {"a failed engine",
         [](Engine& e, const TempDir& d) {
             e.failed = true;
             return d / "backup.db";
         },
         Error::StorageFailed, false},
        {"no image",
         [](Engine& e, const TempDir& d) {
             // Checkpointing on close before removing current.db leaves no image at all, not even
             // in a WAL.
             close_write_connection(e.sql, WalOnClose::checkpoint);
             fs::remove(d / "data/current.db");
             return d / "backup.db";
         },
         Error::NoDatabaseImage, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(x)"));
        std::string destination = c.arrange(*e, dir);
        // Captured before the call and compared after it, so a refusal that wrote anything to the
        // destination shows.
        std::string before = read_text(destination);
        Status st = engine_backup(*e, destination);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error(), c.expected);
        EXPECT_EQ(e->sql.last_sql_error.is_set(), c.sql_message) << e->sql.last_sql_error.message();
        // An empty destination names no file to read back.
        if (!destination.empty()) {
            EXPECT_EQ(read_text(destination), before);
        }
        EXPECT_FALSE(fs::exists(dir / "data/backup.db"));
        EXPECT_FALSE(fs::exists(dir / "data/fresh.db"));
        // Clears the flag that the failed-engine case sets, before this engine goes out of scope.
        e->failed = false;
    }
}

// A snapshot, a backup and more writes: the copy holds what was committed
// when it was taken, and the directory goes on.
TEST(Backup, TakesTheCommittedImageBetweenWrites) {
    TempDir dir;
    EnginePtr e = open_engine(platform::posix_fs(), standalone_options(dir / "data"));
    ASSERT_TRUE(e);
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    // The snapshot holds row 1. Row 2 is committed after it, so the backup must include writes
    // made since the last snapshot.
    ASSERT_TRUE(engine_snapshot(*e));
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    ASSERT_TRUE(engine_backup(*e, dir / "backup.db"));
    // Written after the backup, so it must be absent from the copy while the engine keeps all
    // three rows.
    ASSERT_TRUE(write_sql(*e, "insert into t values (3)"));
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2", "3"}));
    sqlite3* copy = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "backup.db").c_str(), &copy, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(copy, "select group_concat(x) from (select x from t order by x)", -1, &s, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // Only the rows committed when the backup ran: 1 and 2.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "1,2");
    sqlite3_finalize(s);
    sqlite3_close(copy);
}

}  // namespace
}  // namespace qv::test
