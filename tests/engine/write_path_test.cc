// The local write path: statements, capture from the WAL, the payload, the
// proposal and the apply within the call, and the refusals around them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/engine_pump.h"
#include "engine/sql/wal_capture.h"
#include "engine/store/data_dir.h"
#include "tests/engine/counting_fs.h"
#include "tests/engine/engine_test_support.h"

namespace qv::test {
namespace {

class WritePath : public StandaloneEngineTest {};

TEST_F(WritePath, WritesSurviveCloseAndRebuildWithTheSameHeads) {
    // Each insert reports one change and the slot it was applied at. No write stays in flight,
    // because the proposal and the apply finish within the call.
    ASSERT_TRUE(write_sql(*e, "create table t(id integer primary key, v text)"));
    for (int i = 0; i < 5; i++) {
        auto out = write_sql(*e, ("insert into t(v) values ('row" + std::to_string(i) + "')").c_str());
        ASSERT_TRUE(out) << error_name(out.error());
        EXPECT_EQ(out->changes, 1u);
        EXPECT_EQ(out->slot, e->applied.applied_slot);
        EXPECT_FALSE(e->in_flight.active);
    }
    EngineHeads before = heads(*e);
    auto rows = query(*e, "select id, v from t order by id");
    // The engine is closed first, so the bytes read are the image exactly as the close left it.
    e.reset();
    std::string image = read_text(path + "/current.db");
    reopen();
    EXPECT_EQ(heads(*e), before);
    EXPECT_EQ(query(*e, "select id, v from t order by id"), rows);
    // The image rebuilt from the journal is the live one, byte for byte.
    e.reset();
    EXPECT_EQ(read_text(path + "/current.db"), image);
    reopen();
    // A fresh slot continues the chain after the reopen's election.
    EXPECT_TRUE(write_sql(*e, "insert into t(v) values ('after')"));
}

TEST_F(WritePath, TheStockShellReadsTheImageAfterClose) {
    // The expected sum is 1 + 2 + 3 = 6, preceded by "ok" from the integrity check.
    ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1), (2), (3)"));
    e.reset();
    std::string cmd = "/usr/bin/sqlite3 '" + path + "/current.db' 'pragma integrity_check; select sum(x) from t;' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    // Exit status 127 from the shell means the sqlite3 binary was not found, so the test is
    // skipped rather than failed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no sqlite3 shell";
    EXPECT_EQ(out, "ok\n6\n");
}

TEST_F(WritePath, AWriteThatChangesNothingStillCommitsAnEntry) {
    uint64_t applied = e->applied.applied_slot;
    uint64_t retained = e->payloads.retained_bytes();
    // A statement that changes nothing still takes the next slot and counts as the last write.
    auto out = write_sql(*e, "select 1");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->changes, 0u);
    EXPECT_EQ(out->slot, applied + 1);
    EXPECT_EQ(e->applied.last_write_slot, applied + 1);
    // Only the batch id's page changed: a header, one descriptor, one page.
    EXPECT_EQ(e->payloads.retained_bytes() - retained, 68u + 8u + 4096u);
}

// The first text binds ?1 to 10. The second inserts 20 and 30 and returns v. The third holds two
// statements, but only its first runs, so 4 rows change in all and 50 never lands. The rows kept
// are those of the last statement that returned any: column v, values 20 and 30.
TEST_F(WritePath, StatementsRequestsKeepTheLastRowsAndRunOneStatementPerText) {
    ASSERT_TRUE(write_sql(*e, "create table t(id integer primary key, v)"));
    TypedValue ten = TypedValue::of_integer(10);
    const char* first = "insert into t(v) values (?1) returning id, v";
    const char* second = "insert into t(v) values (20), (30) returning v";
    const char* two = "insert into t(v) values (40); insert into t(v) values (50)";
    SqlStatement statements[] = {
        {first, std::strlen(first), &ten, 1},
        {second, std::strlen(second), nullptr, 0},
        {two, std::strlen(two), nullptr, 0},
    };
    CollectedRows rows;
    auto out = execute_write(*e, true, WriteRequest::of_statements(statements), SessionKey{}, &rows);
    ASSERT_TRUE(out) << error_name(out.error());
    EXPECT_EQ(out->changes, 4u);
    ASSERT_TRUE(rows.has_rows);
    ASSERT_EQ(rows.columns.size(), 1u);
    EXPECT_STREQ(rows.columns[0].data, "v");
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[1].cells[0].payload.integer, 30);
    EXPECT_TRUE(rows.rowid_changed);
    // The four inserts get rowids 1 to 4, so the last insert rowid is 4.
    EXPECT_EQ(rows.last_insert_rowid, 4);
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"4"});

    // A select that matches nothing still leaves has_rows set, with an empty row list.
    const char* none = "select v from t where v > 1000";
    SqlStatement empty[] = {{none, std::strlen(none), nullptr, 0}};
    CollectedRows no_rows;
    ASSERT_TRUE(execute_write(*e, true, WriteRequest::of_statements(empty), SessionKey{}, &no_rows));
    EXPECT_TRUE(no_rows.has_rows);
    EXPECT_TRUE(no_rows.rows.empty());
}

struct RefusedCase {
    const char* name;
    const char* sql;
    std::vector<TypedValue> params;
    Error expected;
};

// Every refusal returns its own error and leaves the write connection in autocommit, so its
// transaction was rolled back. The applied slot does not move, the last SQL error stays set, and a
// plain insert still succeeds afterwards.
TEST_F(WritePath, RefusedStatementsRollBackAndLeaveTheEngineUsable) {
    ASSERT_TRUE(write_sql(*e, "create table t(id integer primary key, v not null)"));
    const RefusedCase cases[] = {
        {"constraint", "insert into t(v) values (null)", {}, Error::SqliteError},
        {"too few parameters", "insert into t(v) values (?1)", {}, Error::ParameterCountMismatch},
        {"too many parameters", "insert into t(v) values (1)", {TypedValue::of_integer(1)}, Error::ParameterCountMismatch},
        {"reserved table", "select * from __QAVEL_meta", {}, Error::SqliteError},
        {"nested transaction", "savepoint s", {}, Error::SqliteError},
        {"journal change", "pragma journal_mode = delete", {}, Error::SqliteError},
        {"empty text", "", {}, Error::SqliteMisuse},
    };
    uint64_t applied = e->applied.applied_slot;
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SqlStatement s{c.sql, std::strlen(c.sql), c.params.data(), c.params.size()};
        auto out = execute_write(*e, true, WriteRequest::of_statements({&s, 1}), SessionKey{}, nullptr);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.expected);
        EXPECT_TRUE(sqlite3_get_autocommit(e->sql.write_connection().value()));
    }
    EXPECT_EQ(e->applied.applied_slot, applied);
    EXPECT_TRUE(e->sql.last_sql_error.is_set());
    EXPECT_TRUE(write_sql(*e, "insert into t(v) values (1)"));
}

TEST_F(WritePath, SessionBookkeepingRidesInTheCapturedTransaction) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    // Creates session 7 with next_sequence 1 before the write that uses it.
    ASSERT_TRUE(execute_write(*e, false,
                              WriteRequest::of_script("insert into main.__qavel_sessions(id, next_sequence) values (7, 1)"),
                              SessionKey{}, nullptr));
    // SessionKey{7, 1, true} names session 7 at sequence 1. The session row and write_seq are
    // updated in the same captured transaction as the three inserts.
    auto out = execute_write(*e, true, WriteRequest::of_script("insert into t values (1), (2), (3)"),
                             SessionKey{7, 1, true}, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->changes, 3u);
    EXPECT_EQ(query(*e, "select next_sequence, last_sequence, last_changes, last_activity_slot from __qavel_sessions"),
              std::vector<std::string>{"2|1|3|1"});
    EXPECT_EQ(query(*e, "select value from __qavel_meta where key = 'write_seq'"), std::vector<std::string>{"1"});
}

TEST_F(WritePath, StorageCeilingIsCheckedBeforeEveryWrite) {
    struct Case {
        uint64_t ceiling;
        bool admitted;
    };
    // A ceiling of 0 admits the write, the middle ceiling refuses it, and the standalone ceiling
    // admits it.
    const Case cases[] = {{0, true}, {67114271, false}, {kStandaloneStorageCeiling, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ceiling);
        e->storage_ceiling = c.ceiling;
        auto out = write_sql(*e, "select 1");
        EXPECT_EQ(out.has_value(), c.admitted);
        if (!c.admitted) {
            EXPECT_EQ(out.error(), Error::RecoveryRetentionExceeded);
        }
    }
}

TEST_F(WritePath, FailedAndSealedEnginesRefuseWrites) {
    // Each flag is set alone and cleared again before the next check, so each refusal is seen
    // under only its own cause.
    e->applied.sealed = true;
    auto sealed = write_sql(*e, "select 1");
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), Error::LogSealed);
    e->applied.sealed = false;
    e->live_open = true;
    auto live = write_sql(*e, "select 1");
    ASSERT_FALSE(live);
    EXPECT_EQ(live.error(), Error::TransactionOpen);
    e->live_open = false;
    e->failed = true;
    auto failed = write_sql(*e, "select 1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::StorageFailed);
    e->failed = false;
}

TEST_F(WritePath, ATooLargeTransactionLeavesNoTraceNowOrAfterReopen) {
    ASSERT_TRUE(write_sql(*e, "create table t(b)"));
    EngineHeads before = heads(*e);
    // A 70 MiB zeroblob is refused as too large. The refusal marks the image for rebuild and
    // leaves the heads where they were.
    auto out = write_sql(*e, "insert into t values (zeroblob(70 * 1024 * 1024))");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::TransactionTooLarge);
    EXPECT_TRUE(e->needs_rebuild);
    EXPECT_EQ(heads(*e), before);
    // The next call rebuilds before it writes.
    ASSERT_TRUE(write_sql(*e, "insert into t values (x'01')"));
    // Only the one-byte row exists, which shows the refused blob was dropped by the rebuild.
    EXPECT_EQ(query(*e, "select length(b) from t"), std::vector<std::string>{"1"});
    reopen();
    EXPECT_EQ(query(*e, "select length(b) from t"), std::vector<std::string>{"1"});
}

TEST_F(WritePath, ARefusedWriteIsNotFoldedIntoTheImageByClose) {
    ASSERT_TRUE(write_sql(*e, "create table t(b)"));
    ASSERT_FALSE(write_sql(*e, "insert into t values (zeroblob(70 * 1024 * 1024))"));
    e.reset();
    // The image as the close left it holds no trace of the refused row.
    std::string cmd = "/usr/bin/sqlite3 '" + path + "/current.db' 'select count(*) from t;' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // The buffer is zeroed and read to one byte short of its size, and only the n bytes actually
    // read are compared.
    char buf[64] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no sqlite3 shell";
    EXPECT_EQ(std::string(buf, n), "0\n");
}

TEST_F(WritePath, AWalRestartedBehindTheCaptureIsReadFromItsStart) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    ASSERT_TRUE(write_sql(*e, "insert into t values (1)"));
    // Something other than the capture checkpoints and restarts the WAL.
    ASSERT_EQ(sqlite3_exec(e->sql.write_connection().value(), "pragma wal_checkpoint(truncate)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    auto out = write_sql(*e, "insert into t values (2)");
    ASSERT_TRUE(out) << error_name(out.error());
    EngineHeads live = heads(*e);
    reopen();
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2"}));
}

// The restarted WAL may already reach past the frame count the capture had
// read: every frame of the new generation still belongs to the write.
TEST_F(WritePath, ALargeWriteIntoARestartedWalIsCapturedWhole) {
    for (const char* checkpoint : {"pragma wal_checkpoint(truncate)", "pragma wal_checkpoint(restart)"}) {
        SCOPED_TRACE(checkpoint);
        // "if not exists" lets the second pass reuse the table that the first pass made on the
        // same engine.
        ASSERT_TRUE(write_sql(*e, "create table if not exists t(x); insert into t values (1)"));
        uint32_t captured = e->sql.wal_frames_captured;
        ASSERT_EQ(sqlite3_exec(e->sql.write_connection().value(), checkpoint, nullptr, nullptr, nullptr), SQLITE_OK);
        // Forty rows of 3000 random bytes each make a write large enough to span many frames of
        // the restarted WAL.
        auto out = write_sql(*e, "with recursive n(i) as (select 1 union all select i + 1 from n where i < 40) "
                                   "insert into t select randomblob(3000) from n");
        ASSERT_TRUE(out) << error_name(out.error());
        // The capture read past the count it held before the checkpoint.
        ASSERT_GT(e->sql.wal_frames_captured, captured);
        auto rows = query(*e, "select hex(x) from t order by rowid");
        EngineHeads live = heads(*e);
        reopen();
        EXPECT_EQ(heads(*e), live);
        EXPECT_EQ(query(*e, "select hex(x) from t order by rowid"), rows);
    }
}

// The capture keeps current.db-wal open from one write to the next, and lets
// go of it with the write connection: the WAL a rebuild removes and SQLite
// creates anew is the one the next capture reads.
TEST_F(WritePath, TheCaptureHoldsTheWalOnlyWhileTheWriteConnectionIsOpen) {
    ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1)"));
    // The descriptor the capture holds stays the same from one write to the next.
    int fd = e->sql.wal_file.fd;
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    EXPECT_EQ(e->sql.wal_file.fd, fd);
    ASSERT_TRUE(rebuild_image(*e));
    // After the rebuild the capture no longer holds a WAL descriptor.
    EXPECT_FALSE(e->sql.wal_file.valid());
    for (int v = 3; v <= 4; v++) {
        auto out = write_sql(*e, ("insert into t values (" + std::to_string(v) + ")").c_str());
        ASSERT_TRUE(out) << error_name(out.error());
    }
    struct stat held{}, named{};
    ASSERT_EQ(::fstat(e->sql.wal_file.fd, &held), 0);
    ASSERT_EQ(::stat((path + "/current.db-wal").c_str(), &named), 0);
    // Matching inode numbers show that the held descriptor is the current.db-wal that now exists
    // under that name, not one the rebuild removed.
    EXPECT_EQ(held.st_ino, named.st_ino);
    EngineHeads live = heads(*e);
    reopen();
    EXPECT_EQ(heads(*e), live);
    EXPECT_EQ(query(*e, "select x from t order by x"), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(WalCapture, FramesOfAnotherWalGenerationAreRefused) {
    TempDir dir;
    constexpr uint32_t kPage = 512;
    // The file is exactly one WAL header plus one frame of 512-byte pages.
    std::vector<uint8_t> wal(kWalHeaderSize + kWalFrameHeaderSize + kPage, 0);
    for (int i = 16; i < 24; i++) wal[size_t(i)] = 0xAA;  // header salts
    uint8_t* frame = wal.data() + kWalHeaderSize;
    frame[3] = 1;  // page 1
    frame[7] = 1;  // commit: database of one page
    for (int i = 8; i < 16; i++) frame[i] = 0xBB;  // stale salts
    {
        std::FILE* f = std::fopen((dir / "current.db-wal").c_str(), "wb");
        std::fwrite(wal.data(), 1, wal.size(), f);
        std::fclose(f);
    }
    auto root = platform::posix_fs().open_dir_path(dir.path(), false);
    ASSERT_TRUE(root);
    WalSalt salt;
    // The frame's salts differ from the header's, so the read is refused with WalSaltMismatch.
    auto read = read_wal_frames(platform::posix_fs(), *root, kPage, 0, 1, 100, salt);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), Error::WalSaltMismatch);

    // The salts now match, so only the length of the file is wrong.
    for (int i = 8; i < 16; i++) frame[i] = 0xAA;
    {
        std::FILE* f = std::fopen((dir / "current.db-wal").c_str(), "wb");
        std::fwrite(wal.data(), 1, wal.size() - 1, f);  // torn page
        std::fclose(f);
    }
    auto torn = read_wal_frames(platform::posix_fs(), *root, kPage, 0, 1, 100, salt);
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error(), Error::TornWal);
    // Changing the fourth argument from 0 to 1 turns the error into CaptureLost instead of
    // TornWal.
    auto lost = read_wal_frames(platform::posix_fs(), *root, kPage, 1, 1, 100, salt);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), Error::CaptureLost);
    platform::posix_fs().close(*root);
}

}  // namespace
}  // namespace qv::test

#include <fcntl.h>

#include "engine/sql/image_file.h"

namespace qv::test {
namespace {

// Another process tries to take the write lock of current.db the way a
// second SQLite would; it must not get it while the engine is in a write.
bool foreign_process_can_lock(const std::string& db) {
    // fcntl locks belong to a process, so only a child process can conflict with the locks the
    // engine's SQLite handle holds. The child uses F_SETLK, which fails at once instead of
    // waiting.
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(db.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0x40000000;  // SQLite's lock bytes
        lock.l_len = 512;
        ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Returns true only if the child exited with 0, which means it got the lock.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// During an open immediate transaction, sync_current_db returns the file's current size while the
// lock stays held. After the write connection closes, it still returns the size.
TEST_F(WritePath, TheImageIsSyncedThroughSqlitesOwnHandleKeepingItsLocks) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    sqlite3* c = e->sql.write_connection().value();
    ASSERT_EQ(sqlite3_exec(c, "begin immediate; insert into t values (1)", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string db = path + "/current.db";
    ASSERT_FALSE(foreign_process_can_lock(db));
    auto size = sync_current_db(*e);
    ASSERT_TRUE(size) << error_name(size.error());
    EXPECT_EQ(*size, std::filesystem::file_size(db));
    EXPECT_FALSE(foreign_process_can_lock(db));
    ASSERT_EQ(sqlite3_exec(c, "rollback", nullptr, nullptr, nullptr), SQLITE_OK);

    close_write_connection(e->sql, WalOnClose::checkpoint);
    auto closed = sync_current_db(*e);
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, std::filesystem::file_size(db));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

TEST_F(WritePath, AFailedCaptureSendsTheNextCallThroughARebuild) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    EngineHeads before = heads(*e);
    // The capture believes it has already read further than the WAL reaches.
    e->sql.wal_frames_captured = e->sql.wal_frames_committed + 100;
    auto lost = write_sql(*e, "insert into t values (1)");
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), Error::CaptureLost);
    // The failed capture leaves the image marked for rebuild, with nothing in flight and unchanged
    // heads.
    EXPECT_TRUE(e->needs_rebuild);
    EXPECT_FALSE(e->in_flight.active);
    EXPECT_EQ(heads(*e), before);
    // This call rebuilds first, so row 1 is gone and only row 2 remains.
    ASSERT_TRUE(write_sql(*e, "insert into t values (2)"));
    EXPECT_FALSE(e->needs_rebuild);
    EXPECT_EQ(query(*e, "select x from t"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Each case sets two refusals at once; the one earlier in the admission
// order wins, and nothing is written.
TEST_F(WritePath, AdmissionRefusesInItsOrder) {
    struct Case {
        const char* name;
        void (*set)(Engine&);
        Error expected;
    };
    // The admission order the cases establish is: failed, ceiling, sealed, leader catch-up, role,
    // write in flight, live transaction. next_slot is moved 3 ahead to make the leader look behind
    // on catch-up.
    const Case cases[] = {
        {"failed before the ceiling",
         [](Engine& x) { x.failed = true, x.storage_ceiling = 1; }, Error::StorageFailed},
        {"ceiling before sealed",
         [](Engine& x) { x.storage_ceiling = 1, x.applied.sealed = true; }, Error::RecoveryRetentionExceeded},
        {"sealed before the leader's catch-up",
         [](Engine& x) { x.applied.sealed = true, x.core->next_slot += 3; }, Error::LogSealed},
        {"leader catch-up before the role",
         [](Engine& x) { x.core->next_slot += 3, x.capabilities.serves_writes = false; }, Error::LeaderNotReady},
        {"role before a write in flight",
         [](Engine& x) { x.capabilities.serves_writes = false, x.in_flight.active = true; }, Error::RoleCannotWrite},
        {"write in flight before a live transaction",
         [](Engine& x) { x.in_flight.active = true, x.live_open = true; }, Error::WriteInFlight},
        {"live transaction", [](Engine& x) { x.live_open = true; }, Error::TransactionOpen},
    };
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHeads before = heads(*e);
        uint64_t next_slot = e->core->next_slot;
        c.set(*e);
        auto out = write_sql(*e, "insert into t values (1)");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.expected);
        // All the fields any case touches are restored, so the next case meets only its own pair
        // of refusals.
        e->failed = false;
        e->storage_ceiling = 0;
        e->applied.sealed = false;
        e->core->next_slot = next_slot;
        e->capabilities.serves_writes = true;
        e->in_flight = {};
        e->live_open = false;
        EXPECT_EQ(heads(*e), before);
    }
    // No case wrote anything, and the insert after the loop succeeds.
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"0"});
    EXPECT_TRUE(write_sql(*e, "insert into t values (1)"));
}

// A temp table renamed to a reserved name passes the authorizer (it sees the
// old name only); the check after the statements refuses the write.
TEST_F(WritePath, ABrokenContractRollsBackWithItsOwnMessage) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    EngineHeads before = heads(*e);
    auto out = execute_write(*e, true,
                             WriteRequest::of_script("insert into t values (1);"
                                                     "create temp table s(key, value);"
                                                     "alter table temp.s rename to __qavel_meta"),
                             SessionKey{}, nullptr);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), Error::CaptureContractViolated);
    // The refusal sets its own message with SQLite code 0, because the refusal comes from the
    // check after the statements, not from SQLite.
    EXPECT_EQ(e->sql.last_sql_error.message(), "application SQL broke the capture contract");
    EXPECT_EQ(e->sql.last_sql_error.code, 0);
    EXPECT_TRUE(sqlite3_get_autocommit(e->sql.write_connection().value()));
    EXPECT_EQ(heads(*e), before);
    EXPECT_FALSE(e->needs_rebuild);
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"0"});
    // The temp table made by the script is gone too, because the whole transaction rolled back.
    EXPECT_EQ(query(*e, "select count(*) from temp.sqlite_master"), std::vector<std::string>{"0"});
    EXPECT_TRUE(write_sql(*e, "insert into t values (2)"));
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// Runs the stock sqlite3 shell on db and returns its combined output. It returns "popen failed" if
// the shell cannot be started and "no shell" on exit status 127, and callers test for those exact
// strings.
std::string shell_output(const std::string& db, const char* sql) {
    std::string cmd = "/usr/bin/sqlite3 '" + db + "' '" + sql + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return "no shell";
    return out;
}

// Whenever the WAL may hold a transaction the log never decided, the close
// leaves it out of current.db: only the decided rows are there afterwards.
TEST(WritePathClose, AnUndecidedTransactionStaysOutOfTheImage) {
    // Each case sets one state in which the WAL may hold an undecided transaction. Closing must
    // then leave only the decided row 1 in current.db.
    struct Case {
        const char* name;
        void (*set)(Engine&);
    };
    const Case cases[] = {
        {"engine failed", [](Engine& x) { x.failed = true; }},
        {"marked for rebuild", [](Engine& x) { x.needs_rebuild = true; }},
        {"write in flight", [](Engine& x) { x.in_flight.active = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir / "data";
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        // Row 1 is written through the engine, so it is decided.
        ASSERT_TRUE(write_sql(*e, "create table t(x); insert into t values (1)"));
        // A transaction in the WAL that no entry of the log carries.
        ASSERT_EQ(sqlite3_exec(e->sql.write_connection().value(), "insert into t values (99)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        c.set(*e);
        e.reset();
        std::string out = shell_output(path + "/current.db", "pragma integrity_check; select group_concat(x) from t;");
        if (out == "no shell") GTEST_SKIP() << "no sqlite3 shell";
        EXPECT_EQ(out, "ok\n1\n");
    }
}

}  // namespace
}  // namespace qv::test

#include "util/hex.h"

namespace qv::test {
namespace {

// Temp tables shadow main ones for names without a schema. The guard and the
// contract check keep application SQL from making such a shadow; should one
// exist all the same, the bookkeeping still lands in the image.
TEST_F(WritePath, BookkeepingGoesToTheMainSchemaPastATempShadow) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    // Creates session 7 in main, then temp tables with the bookkeeping names that shadow the main
    // ones when no schema is given.
    ASSERT_TRUE(execute_write(*e, false,
                              WriteRequest::of_script(
                                  "insert into main.__qavel_sessions(id, next_sequence) values (7, 1);"
                                  "create temp table __qavel_meta(key text primary key, value);"
                                  "create temp table __qavel_sessions(id integer primary key, next_sequence,"
                                  " last_sequence, last_changes, last_activity_slot);"
                                  "insert into temp.__qavel_meta values ('write_seq', 100);"
                                  "insert into temp.__qavel_sessions(id, next_sequence) values (7, 1)"),
                              SessionKey{}, nullptr));
    auto out = execute_write(*e, false, WriteRequest::of_script("insert into t values (1), (2)"),
                             SessionKey{7, 1, true}, nullptr);
    ASSERT_TRUE(out) << error_name(out.error());
    // The batch id and the session row are updated in main, and the temp copies keep their own
    // values, write_seq 100 and next_sequence 1.
    EXPECT_EQ(query(*e, "select value from main.__qavel_meta where key = 'batch_id'"),
              std::vector<std::string>{hex_bytes_in_order(e->applied.last_write_batch_id)});
    EXPECT_EQ(query(*e, "select next_sequence, last_sequence, last_changes, last_activity_slot "
                        "from main.__qavel_sessions"),
              std::vector<std::string>{"2|1|2|1"});
    EXPECT_EQ(query(*e, "select key, value from temp.__qavel_meta"), std::vector<std::string>{"write_seq|100"});
    EXPECT_EQ(query(*e, "select next_sequence from temp.__qavel_sessions"), std::vector<std::string>{"1"});
    EngineHeads live = heads(*e);
    reopen();
    EXPECT_EQ(heads(*e), live);
}

}  // namespace
}  // namespace qv::test

#include <cstdlib>

namespace qv::test {
namespace {

// Hands out `budget` blocks, then refuses; counts what is still held.
class RationedMemory final : public MemorySource {
public:
    // The budget drops on every call, including calls it refuses. With a budget of 2, the first
    // two calls get blocks and the third gets null. held counts the blocks handed out and not yet
    // released.
    explicit RationedMemory(int budget) : budget_(budget) {}
    void* allocate(size_t bytes) override {
        if (budget_-- <= 0) return nullptr;
        held_++;
        return std::malloc(bytes);
    }
    void release(void* block) override {
        held_--;
        std::free(block);
    }
    int held() const { return held_; }

private:
    int budget_;
    int held_ = 0;
};

// Rows that cannot be copied fail the write as OutOfMemory: nothing is
// written, and neither rows nor memory are kept.
TEST_F(WritePath, RowsThatCannotBeKeptFailTheWholeWrite) {
    ASSERT_TRUE(write_sql(*e, "create table t(x)"));
    EngineHeads before = heads(*e);
    const char* sql = "insert into t select zeroblob(100000) from (values (1), (2), (3)) returning x";
    SqlStatement s{sql, std::strlen(sql), nullptr, 0};
    // Budgets of 0, 1 and 2 blocks each run out before the three returned rows are all kept.
    for (int budget : {0, 1, 2}) {
        SCOPED_TRACE(budget);
        RationedMemory memory(budget);
        {
            CollectedRows rows(memory);
            auto out = execute_write(*e, true, WriteRequest::of_statements({&s, 1}), SessionKey{}, &rows);
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), Error::OutOfMemory);
            EXPECT_FALSE(rows.has_rows);
            EXPECT_TRUE(rows.columns.empty());
            EXPECT_TRUE(rows.rows.empty());
            // A held count of zero means every block handed out was released again.
            EXPECT_EQ(memory.held(), 0);
        }
        EXPECT_EQ(heads(*e), before);
        EXPECT_TRUE(sqlite3_get_autocommit(e->sql.write_connection().value()));
    }
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"0"});
    RationedMemory plenty(100);
    CollectedRows rows(plenty);
    // With a budget of 100 the same statement keeps all three rows.
    ASSERT_TRUE(execute_write(*e, true, WriteRequest::of_statements({&s, 1}), SessionKey{}, &rows));
    EXPECT_EQ(rows.rows.size(), 3u);
}

}  // namespace
}  // namespace qv::test

namespace qv::test {
namespace {

// A data directory made before the 256 payload folders were made up front
// holds only the folders its writes used; the first open after the change
// makes the rest, and from then on every write makes exactly three syncs:
// its payload file, that file's folder and the journal.
TEST(WritePathSyncs, AStoreFromBeforeTheFoldersOpensAndWritesWithThreeSyncsEach) {
    TempDir dir;
    std::string path = dir / "data";
    {
        EnginePtr e = open_engine(platform::posix_fs(), standalone_options(path));
        ASSERT_TRUE(e);
        ASSERT_TRUE(write_sql(*e, "create table t(id integer primary key, v)"));
        ASSERT_TRUE(write_sql(*e, "insert into t(v) values ('before')"));
    }
    size_t used = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path + "/payloads")) {
        std::error_code not_empty;
        // With an error_code, remove returns false for a non-empty folder instead of throwing.
        // Empty folders are deleted, and folders that hold payloads are counted as used.
        if (!std::filesystem::remove(entry.path(), not_empty)) used++;
    }
    ASSERT_GT(used, 0u);
    ASSERT_LT(used, 256u);

    CountingFs counting;
    EnginePtr e = open_engine(counting, standalone_options(path));
    ASSERT_TRUE(e);
    // The open fills in all 256 payload folders.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path + "/payloads"), {}), 256);
    EXPECT_EQ(query(*e, "select v from t"), std::vector<std::string>{"before"});
    const size_t before = counting.sync_count();
    constexpr size_t kWrites = 40;
    for (size_t i = 0; i < kWrites; i++) {
        auto out = write_sql(*e, ("insert into t(v) values (" + std::to_string(i) + ")").c_str());
        ASSERT_TRUE(out) << error_name(out.error());
    }
    // Forty writes at three syncs each make 120 syncs. The 41 rows are the one from before the
    // reopen plus the forty new ones.
    EXPECT_EQ(counting.sync_count() - before, 3 * kWrites);
    EXPECT_EQ(query(*e, "select count(*) from t"), std::vector<std::string>{"41"});
}

}  // namespace
}  // namespace qv::test
