#include <string>

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/capture_contract.h"
#include "engine/sql/sql_state.h"
#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

int other_wal_hook(void*, sqlite3*, const char*, int) { return SQLITE_OK; }

// A write transaction on the engine's write connection: "begin immediate",
// then the application's statements under the guard, then the check.
class CaptureContract : public ::testing::Test {
protected:
    void SetUp() override {
        sql_.database_path = dir_ / "current.db";
        ASSERT_TRUE(open_write_connection(sql_));
        db_ = sql_.write_connection().value();
        // The engine's own tables, as every image has them.
        ASSERT_TRUE(exec_sql(db_,
                             "create table __qavel_meta(key text primary key, value) without rowid;"
                             "create table __qavel_sessions(id integer primary key, next_sequence);"
                             "create table t(x); create temp table scratch(x)"));
    }
    // The check as a write runs it, against the cookie at its begin, with its
    // statements kept on the connection from one write to the next.
    Status check(uint32_t page_size = 0) {
        return check_capture_contract(db_, page_size != 0 ? page_size : sql_.page_size, &sql_.wal_frames_committed,
                                      cookie_at_begin_, &sql_.statements);
    }
    Status write_and_check(const char* statements) {
        EXPECT_TRUE(exec_sql(db_, "begin immediate"));
        cookie_at_begin_ = read_schema_cookie(db_, &sql_.statements).value_or(0);
        sql_.capture_guard = kGuardActive;
        Status ran = exec_sql(db_, statements);
        sql_.capture_guard = 0;
        EXPECT_TRUE(ran) << statements << ": " << sqlite3_errmsg(db_);
        Status checked = check();
        if (!sqlite3_get_autocommit(db_)) exec_sql(db_, "rollback");
        return checked;
    }
    int64_t count_named(const char* name) {
        std::string sql = std::string("select count(*) from sqlite_master where name = '") + name + "'";
        return int64_t(run_sql(db_, sql.c_str()).real);
    }
    TempDir dir_;
    SqlState sql_;
    sqlite3* db_ = nullptr;
    uint32_t cookie_at_begin_ = 0;
};

TEST_F(CaptureContract, HoldsForOrdinaryStatements) {
    EXPECT_TRUE(write_and_check("insert into t values (1); pragma cache_size = 50; "
                                "create temp table more(y); alter table scratch rename to kept"));
    // Schema changes beside the engine's own tables.
    EXPECT_TRUE(write_and_check("create table u(y); create index u_y on u(y); create view v as select y from u;"
                                "alter table t rename to t2; alter table t2 add column z"));
}

// Search tables keep their own shadow tables through SQL of their own, which
// runs under the same authorizer.
TEST_F(CaptureContract, SearchTablesWorkUnderTheGuard) {
    EXPECT_TRUE(write_and_check(
        "create virtual table docs using fts5(body);"
        "insert into docs values ('replicated log');"
        "create virtual table vecs using vec0(embedding float[2]);"
        "insert into vecs(rowid, embedding) values (1, '[1, 0]'), (2, '[0, 1]');"
        "delete from vecs where rowid = 2;"
        "select rowid from vecs where embedding match '[1, 0]' and k = 1"));
}

TEST_F(CaptureContract, EndedTransactionBreaksIt) {
    ASSERT_TRUE(exec_sql(db_, "begin immediate; commit"));
    EXPECT_EQ(check().error(), Error::CaptureContractViolated);
}

TEST_F(CaptureContract, ReplacedWalHookBreaksIt) {
    ASSERT_TRUE(exec_sql(db_, "begin immediate"));
    uint32_t elsewhere = 0;
    sqlite3_wal_hook(db_, other_wal_hook, &elsewhere);
    EXPECT_EQ(check().error(), Error::CaptureContractViolated);
    // The check put the engine's hook back.
    ASSERT_TRUE(exec_sql(db_, "insert into t values (1); commit"));
    EXPECT_GT(sql_.wal_frames_committed, 0u);
    EXPECT_EQ(elsewhere, 0u);
}

TEST_F(CaptureContract, OtherPageSizeBreaksIt) {
    ASSERT_TRUE(exec_sql(db_, "begin immediate"));
    EXPECT_EQ(check(8192).error(), Error::CaptureContractViolated);
    exec_sql(db_, "rollback");
}

// The guard is clear between operations, so a journal-mode change can slip
// through there; the next write's check catches it.
TEST_F(CaptureContract, JournalModeChangedWithGuardClearBreaksIt) {
    ASSERT_TRUE(exec_sql(db_, "pragma journal_mode = delete"));
    EXPECT_EQ(write_and_check("insert into t values (1)").error(), Error::CaptureContractViolated);
}

// A temp table renamed to a reserved name would shadow the engine's tables
// for any statement that does not name the main schema.
TEST_F(CaptureContract, TempTableRenamedToAReservedNameBreaksIt) {
    for (const char* name : {"__qavel_meta", "__QAVEL_SESSIONS", "__qavel_other"}) {
        ASSERT_TRUE(exec_sql(db_, "drop table if exists temp.scratch; create temp table scratch(key, value)"));
        std::string rename = std::string("alter table temp.scratch rename to ") + name;
        EXPECT_EQ(write_and_check(rename.c_str()).error(), Error::CaptureContractViolated) << name;
        // The rollback undid the rename.
        EXPECT_EQ(run_sql(db_, "select count(*) from temp.sqlite_master where name = 'scratch'").real, 1);
    }
}

// The authorizer sees only the old name of a renamed table. Renamed into the
// reserved prefix, the table could no longer be read, written, dropped or
// renamed back: the check refuses it, and the rollback keeps the old name.
TEST_F(CaptureContract, MainObjectRenamedToAReservedNameBreaksIt) {
    ASSERT_TRUE(exec_sql(db_, "create virtual table docs using fts5(body)"));
    struct Case {
        const char* statements;
        const char* kept;  // the object the rollback keeps
    };
    for (const Case& c : {Case{"alter table t rename to __qavel_t", "t"},
                          Case{"insert into t values (1); alter table t rename to __QAVEL_META2", "t"},
                          Case{"create table fresh(x); alter table fresh rename to __qavel_fresh", "t"},
                          // A search table takes its shadow tables along.
                          Case{"alter table docs rename to __qavel_docs", "docs"}}) {
        EXPECT_EQ(write_and_check(c.statements).error(), Error::CaptureContractViolated) << c.statements;
        EXPECT_EQ(count_named(c.kept), 1) << c.statements;
    }
    EXPECT_EQ(run_sql(db_, "select count(*) from sqlite_master where name like '\\_\\_qavel\\_%' escape '\\'").real, 2);
}

// The checks' statements are kept from one write to the next; each still sees
// what changed in between, the schema included.
TEST_F(CaptureContract, KeptChecksSeeWhatChangedSinceTheLastWrite) {
    struct Case {
        const char* between;  // run with the guard clear between two writes
        const char* write;
    };
    for (const Case& c : {Case{"pragma journal_mode = delete", "insert into t values (1)"},
                          Case{"", "alter table temp.scratch rename to __qavel_meta"},
                          Case{"create table u(x); create index u_x on u(x)", "alter table u rename to __qavel_u"},
                          Case{"", "create table v(x); alter table v rename to __qavel_v"}}) {
        ASSERT_TRUE(exec_sql(db_, "pragma journal_mode = wal"));
        ASSERT_TRUE(write_and_check("insert into t values (0)")) << c.write;
        EXPECT_GE(sql_.statements.size(), 3u);
        ASSERT_TRUE(exec_sql(db_, c.between));
        EXPECT_EQ(write_and_check(c.write).error(), Error::CaptureContractViolated) << c.write;
    }
}

}  // namespace
}  // namespace qv::test
