// Snapshot, backup and integrity check through a local connection.
#include <sqlite3.h>

#include <filesystem>

#include "engine/api/local_call.h"
#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

// The fixture for these tests: a connection whose table t holds the rows 1 and 2 before each test.
class Maintenance : public LocalConnection {
protected:
    // The base SetUp runs first, so h_ is open before the scripts use it.
    void SetUp() override {
        LocalConnection::SetUp();
        script("create table t(a)");
        script("insert into t values (1), (2)");
    }
};

TEST_F(Maintenance, SnapshotKeepsDataAcrossReopen) {
    ASSERT_EQ(qavelbase_snapshot(h_), StatusCode::Ok) << qavelbase_errmsg(h_);
    // Nothing new: a second snapshot writes nothing and succeeds.
    ASSERT_EQ(qavelbase_snapshot(h_), StatusCode::Ok);
    // This row is written after the snapshot, so reading 1,2,3 after the reopen shows that rows
    // from both before and after the snapshot survive.
    script("insert into t values (3)");
    qavelbase_close(h_);
    // TearDown closes h_ again. Clearing it here means a failed reopen leaves a null handle, and
    // qavelbase_close accepts null, as NullHandle shows.
    h_ = nullptr;
    ASSERT_EQ(qavelbase_open((dir_ / "db").c_str(), &h_), StatusCode::Ok);
    // group_concat returns text, so the single cell reads as "t:" and the joined values.
    EXPECT_EQ(select("select group_concat(a) from t"), std::vector<std::string>{"t:1,2,3"});
    EXPECT_EQ(qavelbase_integrity_check(h_), StatusCode::Ok) << qavelbase_errmsg(h_);
}

TEST_F(Maintenance, SnapshotWaitsForALiveTransaction) {
    // With a live transaction open, the snapshot is refused as Misuse with the message
    // TransactionOpen. The rollback afterwards leaves no open transaction for TearDown.
    ASSERT_EQ(qavelbase_live_begin(h_), StatusCode::Ok);
    EXPECT_EQ(handle_error(h_, qavelbase_snapshot(h_)),
              (HandleError{StatusCode::Misuse, ErrorCategory::Misuse, "TransactionOpen"}));
    ASSERT_EQ(qavelbase_live_rollback(h_), StatusCode::Ok);
}

TEST_F(Maintenance, BackupIsAPlainDatabase) {
    std::string copy = dir_ / "copy.db";
    ASSERT_EQ(qavelbase_backup(h_, copy.c_str()), StatusCode::Ok) << qavelbase_errmsg(h_);
    // The copy is opened read-only with the sqlite library alone, not through the engine, and
    // still reads back the fixture's two rows.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "select group_concat(a) from t", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "1,2");
    sqlite3_finalize(s);
    sqlite3_close(db);

    // An existing copy is not overwritten.
    StatusCode st = qavelbase_backup(h_, copy.c_str());
    EXPECT_EQ(st, StatusCode::StatementFailed);
    EXPECT_EQ(qavelbase_errcategory(h_), ErrorCategory::SqlError);
    EXPECT_STRNE(qavelbase_errmsg(h_), "");
}

TEST_F(Maintenance, IntegrityCheckNamesWhatFailed) {
    ASSERT_EQ(qavelbase_integrity_check(h_), StatusCode::Ok) << qavelbase_errmsg(h_);
    // A known failure is left in the handle first, so the later comparison shows that the failing
    // integrity check replaced the status, category and message with its own.
    ASSERT_EQ(fail_known(), kKnownFailure);
    // Remove the payload of a write the log still holds.
    size_t removed = 0;
    // Only the first regular file found is removed; once removed is 1, the guard skips the rest.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_ / "db/payloads")) {
        if (entry.is_regular_file() && removed == 0) removed += std::filesystem::remove(entry.path());
    }
    ASSERT_EQ(removed, 1u);
    // The message reports each of its three checks, so only the payload check is shown failing.
    EXPECT_EQ(handle_error(h_, qavelbase_integrity_check(h_)),
              (HandleError{StatusCode::CheckFailed, ErrorCategory::Corrupt,
                           "integrity check failed: sqlite_ok=true chain_ok=true payloads_ok=false"}));
}

TEST_F(Maintenance, AFailedEngineRefusesMaintenance) {
    // The engine is marked failed directly, without a real storage fault. Each maintenance call
    // then answers with the same Storage failure.
    local_engine(*h_).failed = true;
    const HandleError failed{StatusCode::Failure, ErrorCategory::Storage, "StorageFailed"};
    EXPECT_EQ(handle_error(h_, qavelbase_snapshot(h_)), failed);
    EXPECT_EQ(handle_error(h_, qavelbase_integrity_check(h_)), failed);
    EXPECT_EQ(handle_error(h_, qavelbase_backup(h_, (dir_ / "copy.db").c_str())), failed);
    // The refused backup left no file behind at its destination.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "copy.db"));
}

}  // namespace
}  // namespace qv::test
