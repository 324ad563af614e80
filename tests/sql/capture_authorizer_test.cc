#include <string>

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/capture_contract.h"
#include "engine/sql/sql_state.h"
#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

// Registered under a reserved name so the cases can check that calling a prefixed function is
// refused; it returns 1 when allowed to run.
void reserved_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 1); }

// The write connection of a fresh data directory, with a few objects for the
// statements below to name.
class CaptureAuthorizer : public ::testing::Test {
protected:
    // The connection comes up in WAL mode, which RefusedStatementFailsAndDoesNotAct reads back
    // after a refused change.
    void SetUp() override {
        sql_.database_path = dir_ / "current.db";
        ASSERT_TRUE(open_write_connection(sql_));
        db_ = sql_.write_connection().value();
        // __qavel_meta carries the reserved prefix while __qavel has only seven of its bytes, and
        // scratch lives in the temp schema so renames there can be tried.
        ASSERT_TRUE(exec_sql(db_,
                             "create table __qavel_meta(key text primary key, value) without rowid;"
                             "create table t(x); create table __qavel(x);"
                             "create temp table scratch(x)"));
        ASSERT_EQ(sqlite3_create_function(db_, "__qavel_probe", 0, SQLITE_UTF8, nullptr,
                                          reserved_function, nullptr, nullptr),
                  SQLITE_OK);
    }
    // True when the authorizer refused the statement as it was prepared
    // (a refused function call fails with a plain error and its own text).
    bool refused(const std::string& sql, uint8_t guard) {
        // The guard is set only around prepare, because the authorizer decides as a statement is
        // prepared, and it is cleared again so the next call starts from a known state.
        sql_.capture_guard = guard;
        sqlite3_stmt* st = nullptr;
        int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
        // sqlite3_finalize on a null statement is a no-op, so a failed prepare needs no branch.
        sqlite3_finalize(st);
        sql_.capture_guard = 0;
        bool denied = rc == SQLITE_AUTH ||
                      std::string(sqlite3_errmsg(db_)).starts_with("not authorized to use function");
        // Any other failure, such as a syntax error, would make the case meaningless, so it fails
        // the test rather than counting as allowed.
        EXPECT_TRUE(rc == SQLITE_OK || denied) << sql << ": " << sqlite3_errmsg(db_);
        return denied;
    }
    TempDir dir_;
    SqlState sql_;
    sqlite3* db_ = nullptr;
};

struct AuthorizerCase {
    const char* sql;
    bool refused_when_writing;  // guard bit 0
    bool refused_when_reading;  // guard bits 0 and 1
};

TEST_F(CaptureAuthorizer, DecidesByStatement) {
    const AuthorizerCase cases[] = {
        {"begin", true, true},
        {"begin immediate", true, true},
        {"commit", true, true},
        {"rollback", true, true},
        {"savepoint s", true, true},
        {"release s", true, true},
        {"rollback to s", true, true},
        {"attach 'other.db' as other", true, true},
        {"detach other", true, true},
        {"pragma journal_mode", false, false},
        {"pragma journal_mode = delete", true, true},
        {"PRAGMA Journal_Mode = WAL", true, true},
        {"pragma page_size = 8192", true, true},
        {"PRAGMA PAGE_SIZE = 8192", true, true},
        {"pragma page_size", false, false},
        {"pragma wal_checkpoint", true, true},
        {"pragma wal_checkpoint(truncate)", true, true},
        {"pragma wal_autocheckpoint", false, false},
        {"pragma wal_autocheckpoint = 100", true, true},
        {"pragma mmap_size = 0", true, true},
        {"pragma query_only = 1", true, true},
        {"pragma auto_vacuum = full", true, true},
        {"pragma synchronous = off", true, true},
        {"pragma locking_mode = exclusive", true, true},
        {"pragma writable_schema = on", true, true},
        {"pragma schema_version = 99", true, true},
        {"pragma hard_heap_limit = 1000", true, true},
        {"pragma soft_heap_limit = 1000", true, true},
        {"pragma temp_store_directory = '/tmp'", true, true},
        {"pragma data_store_directory = '/tmp'", true, true},
        {"pragma max_page_count = 10", true, true},
        {"pragma main.max_page_count = 10", true, true},
        {"pragma schema_version", false, false},
        // Settings the capture does not depend on, refused only to reads.
        {"pragma cache_size = 10", false, true},
        {"pragma foreign_keys = off", false, true},
        {"pragma user_version = 7", false, true},
        {"pragma optimize(2)", false, true},
        {"pragma cache_size", false, false},
        // Reads that take an argument.
        {"pragma table_info(t)", false, false},
        {"pragma main.table_xinfo('t')", false, false},
        {"pragma index_list(t)", false, false},
        {"pragma foreign_key_list(t)", false, false},
        {"pragma integrity_check(5)", false, false},
        {"pragma quick_check(t)", false, false},
        {"select * from pragma_table_info('t')", false, false},
        // The reserved prefix, in any case.
        {"select * from __qavel_meta", true, true},
        {"select * from __QAVEL_META", true, true},
        {"select * from main.__Qavel_Meta", true, true},
        {"insert into __qavel_meta values ('batch_id', 'x')", true, true},
        {"delete from __qavel_meta", true, true},
        {"drop table __qavel_meta", true, true},
        {"create table __qavel_sessions(x)", true, true},
        {"create temp table __qavel_meta(key, value)", true, true},
        {"create temp view __qavel_meta as select 1", true, true},
        {"create index __qavel_i on t(x)", true, true},
        {"create trigger tr after insert on __qavel_meta begin select 1; end", true, true},
        {"alter table __qavel_meta add column y", true, true},
        {"select __qavel_probe()", true, true},
        {"select x from t where x in (select value from __qavel_meta)", true, true},
        // Seven bytes of the prefix are not reserved.
        {"select * from __qavel", false, false},
        {"select * from t", false, false},
        {"insert into t values (1)", false, false},
        {"create table u(x)", false, false},
        {"alter table scratch rename to scratch2", false, false},
    };
    for (const AuthorizerCase& c : cases) {
        // Many setting pragmas act as they are prepared, some process-wide, so
        // only the other statements are tried with the guard clear.
        if (!std::string_view(c.sql).starts_with("pragma")) {
            EXPECT_FALSE(refused(c.sql, 0)) << c.sql;
        }
        // The read guard refuses at least what the write guard refuses, as each row here bears
        // out.
        EXPECT_EQ(refused(c.sql, kGuardActive), c.refused_when_writing) << c.sql;
        EXPECT_EQ(refused(c.sql, kGuardActive | kGuardReadOnly), c.refused_when_reading) << c.sql;
    }
}

TEST_F(CaptureAuthorizer, GuardClearRefusesNothing) {
    // The list is of int, so each value narrows to uint8_t; kGuardReadOnly without kGuardActive
    // counts as clear, since the read-only bit only adds to an active guard.
    for (uint8_t guard : {0, int(kGuardReadOnly)}) {
        EXPECT_FALSE(refused("pragma cache_size = 10", guard));
        EXPECT_FALSE(refused("pragma wal_checkpoint", guard));
        EXPECT_FALSE(refused("pragma page_size = 4096", guard));
        EXPECT_FALSE(refused("begin", guard));
        EXPECT_FALSE(refused("select * from __qavel_meta", guard));
    }
}

// A refused statement fails with SQLite's authorization error, before it can
// act: a refused journal-mode change leaves the journal as it was.
TEST_F(CaptureAuthorizer, RefusedStatementFailsAndDoesNotAct) {
    sql_.capture_guard = kGuardActive;
    // exec_sql reports only SqliteError, so the extended code is read to show the authorizer was
    // the cause.
    EXPECT_EQ(exec_sql(db_, "pragma journal_mode = delete").error(), Error::SqliteError);
    EXPECT_EQ(sqlite3_extended_errcode(db_), SQLITE_AUTH);
    EXPECT_EQ(exec_sql(db_, "pragma mmap_size = 65536").error(), Error::SqliteError);
    sql_.capture_guard = 0;
    EXPECT_EQ(run_sql(db_, "pragma journal_mode").text, "wal");
    // The refused mmap_size of 65536 left the value at 0, read here through the result's real
    // field.
    EXPECT_EQ(run_sql(db_, "pragma mmap_size").real, 0);
}

// The first eight bytes must spell "__qavel_" in any case, starting at the first byte; what
// follows may be empty.
TEST(ReservedName, PrefixRule) {
    struct {
        const char* name;
        bool reserved;
    } cases[] = {
        {"__qavel_", true},      {"__qavel_meta", true}, {"__QAVEL_SESSIONS", true},
        {"__QaVeL_x", true},     {"__qavel", false},     {"_qavel_meta", false},
        {"x__qavel_meta", false}, {"", false},           {"__qavelmeta", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_reserved_name(c.name, std::strlen(c.name)), c.reserved) << c.name;
    }
    // With a length of 7 only "__qavel" is examined, so the same string that is reserved in full
    // is not reserved here.
    EXPECT_FALSE(is_reserved_name("__qavel_meta", 7));
}

}  // namespace
}  // namespace qv::test
