// The mapping from errors to a handle's status, category and message.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "engine/api/handle_error.h"
#include "engine/api/qavelbase.h"

namespace qv {
namespace {

using C = ErrorCategory;
using S = StatusCode;

// Each Error must give a fixed status, category and message, and the two public getters must read
// the same values back from the handle.
TEST(SetHandleError, MapsEveryErrorGroup) {
    struct Case {
        Error error;
        S status;
        C category;
        const char* message;
    };
    // Search errors are Misuse status with InvalidSearch category, other caller mistakes Misuse in
    // both, StorageFailed Failure/Storage, the three session errors StatementFailed/Session; the
    // message is the error's name, except WriteInReadQuery, which has its own text.
    const Case cases[] = {
        {Error::InvalidWeight, S::Misuse, C::InvalidSearch, "InvalidWeight"},
        {Error::NoRetriever, S::Misuse, C::InvalidSearch, "NoRetriever"},
        {Error::MissingText, S::Misuse, C::InvalidSearch, "MissingText"},
        {Error::MissingEmbedding, S::Misuse, C::InvalidSearch, "MissingEmbedding"},
        {Error::InvalidIdentifier, S::Misuse, C::InvalidSearch, "InvalidIdentifier"},
        {Error::InvalidK, S::Misuse, C::InvalidSearch, "InvalidK"},
        {Error::InvalidCandidateCount, S::Misuse, C::InvalidSearch, "InvalidCandidateCount"},
        {Error::InvalidEmbedding, S::Misuse, C::InvalidSearch, "InvalidEmbedding"},
        {Error::InvalidMetadata, S::Misuse, C::InvalidSearch, "InvalidMetadata"},
        {Error::TooManyStatements, S::Misuse, C::Misuse, "TooManyStatements"},
        {Error::TransactionOpen, S::Misuse, C::Misuse, "TransactionOpen"},
        {Error::TransactionFinished, S::Misuse, C::Misuse, "TransactionFinished"},
        {Error::EmptyTransaction, S::Misuse, C::Misuse, "EmptyTransaction"},
        {Error::TransactionInputTooLarge, S::Misuse, C::Misuse, "TransactionInputTooLarge"},
        {Error::NoTransaction, S::Misuse, C::Misuse, "NoTransaction"},
        {Error::ClusterTransactionUnsupported, S::Misuse, C::Misuse, "ClusterTransactionUnsupported"},
        {Error::ParameterCountMismatch, S::Misuse, C::Misuse, "ParameterCountMismatch"},
        {Error::WriteInReadQuery, S::Misuse, C::Misuse, "statement is not read-only"},
        {Error::StorageFailed, S::Failure, C::Storage, "StorageFailed"},
        {Error::UnknownSession, S::StatementFailed, C::Session, "UnknownSession"},
        {Error::SequenceGap, S::StatementFailed, C::Session, "SequenceGap"},
        {Error::ResultExpired, S::StatementFailed, C::Session, "ResultExpired"},
        // Everything else is an internal failure under its own name.
        {Error::SqliteMisuse, S::Failure, C::Internal, "SqliteMisuse"},
        {Error::OutOfMemory, S::Failure, C::Internal, "OutOfMemory"},
        {Error::RoleCannotWrite, S::Failure, C::Internal, "RoleCannotWrite"},
        {Error::RoleCannotRead, S::Failure, C::Internal, "RoleCannotRead"},
        {Error::CaptureContractViolated, S::Failure, C::Internal, "CaptureContractViolated"},
        {Error::QueryRowLimit, S::Failure, C::Internal, "QueryRowLimit"},
        {Error::NoDatabaseImage, S::Failure, C::Internal, "NoDatabaseImage"},
        {Error::EmptyBatch, S::Failure, C::Internal, "EmptyBatch"},
        {Error::CorruptJournal, S::Failure, C::Internal, "CorruptJournal"},
        {Error::NotLeader, S::Failure, C::Internal, "NotLeader"},
        {Error::NullValues, S::Failure, C::Internal, "NullValues"},
    };
    // A fresh handle per case keeps one case's message from leaking into the next, and the trace
    // names the failing error.
    for (const Case& c : cases) {
        SCOPED_TRACE(error_name(c.error));
        NativeHandle h;
        EXPECT_EQ(set_handle_error(h, c.error), c.status);
        EXPECT_EQ(h.category, c.category);
        EXPECT_STREQ(h.message, c.message);
        EXPECT_STREQ(qavelbase_errmsg(&h), c.message);
        EXPECT_EQ(qavelbase_errcategory(&h), c.category);
    }
}

// For all three SQLite error kinds the status is StatementFailed and the message is the saved
// text; only plain SqliteError takes its category from the saved code, so SqliteBusy with 2067
// stays Busy and SqliteInterrupted with 1 stays Interrupted.
TEST(SetHandleError, SqliteCategoryFromSavedCode) {
    struct Case {
        Error error;
        int32_t code;
        C category;
    };
    // For SqliteError, codes the cases do not group, here 1, 23 and 0, all fall to SqlError.
    const Case cases[] = {
        {Error::SqliteError, 2067, C::Constraint},  // unique constraint
        {Error::SqliteError, 19, C::Constraint},
        {Error::SqliteError, 517, C::Busy},  // busy snapshot
        {Error::SqliteError, 5, C::Busy},
        {Error::SqliteError, 6, C::Busy},
        {Error::SqliteError, 262, C::Busy},  // locked shared cache
        {Error::SqliteError, 9, C::Interrupted},
        {Error::SqliteError, 11, C::Corrupt},
        {Error::SqliteError, 267, C::Corrupt},  // corrupt virtual table
        {Error::SqliteError, 1, C::SqlError},
        {Error::SqliteError, 23, C::SqlError},  // authorization
        {Error::SqliteError, 0, C::SqlError},   // a fixed text
        {Error::SqliteBusy, 0, C::Busy},
        {Error::SqliteBusy, 2067, C::Busy},
        {Error::SqliteInterrupted, 1, C::Interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << error_name(c.error) << " code " << c.code);
        LastSqlError saved;
        saved.set("saved text", c.code);
        NativeHandle h;
        EXPECT_EQ(set_handle_error(h, c.error, {.saved = &saved}), S::StatementFailed);
        EXPECT_EQ(h.category, c.category);
        EXPECT_STREQ(h.message, "saved text");
    }
}

// Leaves a live connection whose last error is a failed insert, so set_handle_error can take the
// message and code from the connection itself.
class LiveConnection : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // Extended codes are turned on so the duplicate insert returns
        // SQLITE_CONSTRAINT_PRIMARYKEY, the code asserted for it below, rather than the plain
        // constraint code.
        sqlite3_extended_result_codes(db_, 1);
        ASSERT_EQ(sqlite3_exec(db_, "create table t(id integer primary key)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db_, "insert into t values (1)", nullptr, nullptr, nullptr), SQLITE_OK);
        // The second insert of id 1 fails on purpose; its error stays on db_ for the cases to
        // read.
        ASSERT_EQ(sqlite3_exec(db_, "insert into t values (1)", nullptr, nullptr, nullptr),
                  SQLITE_CONSTRAINT_PRIMARYKEY);
    }
    void TearDown() override { sqlite3_close(db_); }
    sqlite3* db_ = nullptr;
};

// A set saved error wins; a cleared or absent one falls back to the connection's current error;
// with neither, the fixed text 'no live database connection' is stored with SqlError.
TEST_F(LiveConnection, MessageComesFromSavedErrorThenConnectionThenNothing) {
    LastSqlError saved;
    struct Case {
        const char* name;
        SqlErrorSource source;
        C category;
        const char* message;
    };
    LastSqlError cleared;
    // Set and then cleared, so it reads as unset although it once held code 19; the fallback case
    // checks that a cleared error is ignored.
    cleared.set("old", 19);
    cleared.clear();
    LastSqlError busy;
    busy.set("database is locked", 517);
    const Case cases[] = {
        {"connection's own error", {.saved = nullptr, .connection = db_}, C::Constraint,
         "UNIQUE constraint failed: t.id"},
        {"cleared saved error falls back to the connection", {.saved = &cleared, .connection = db_},
         C::Constraint, "UNIQUE constraint failed: t.id"},
        {"saved error wins over the connection", {.saved = &busy, .connection = db_}, C::Busy,
         "database is locked"},
        {"no saved error, no connection", {.saved = &cleared, .connection = nullptr}, C::SqlError,
         "no live database connection"},
        {"nothing at all", {}, C::SqlError, "no live database connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeHandle h;
        EXPECT_EQ(set_handle_error(h, Error::SqliteError, c.source), S::StatementFailed);
        EXPECT_EQ(h.category, c.category);
        EXPECT_STREQ(h.message, c.message);
    }
    NativeHandle h;
    // SqliteBusy with no source still gets Busy, while its message falls back to the same fixed
    // text.
    set_handle_error(h, Error::SqliteBusy, {});
    EXPECT_EQ(h.category, C::Busy);
    EXPECT_STREQ(h.message, "no live database connection");
}

// The handle keeps at most 511 bytes of message, cut back so no UTF-8 character is split.
TEST(SetHandleError, MessageCutAtCharacterBoundary) {
    struct Case {
        const char* name;
        std::string message;
        std::string stored;
    };
    const std::string a509(509, 'a'), a510(510, 'a'), a511(511, 'a');
    // 510 a's plus a two-byte character is 512 bytes, one too many, so both bytes of the character
    // go and 510 remain; 509 a's plus a two-byte character ends exactly at 511, so it stays and
    // the two z's are dropped.
    const Case cases[] = {
        {"fits exactly", a511, a511},
        {"ascii cut to 511", std::string(700, 'a'), a511},
        {"two-byte char across the end", a510 + "\xC3\xA9", a510},
        {"three-byte char across the end", a509 + "\xE2\x82\xAC", a509},
        {"two-byte char ending at 511", a509 + "\xC3\xA9" + "zz", a509 + "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeHandle h;
        // Through a saved SQL error and directly.
        LastSqlError saved;
        // LastSqlError keeps up to 512 bytes, so the cut to 511 checked here is made when the
        // handle stores the message.
        saved.set(c.message, 1);
        set_handle_error(h, Error::SqliteError, {.saved = &saved});
        EXPECT_EQ(std::string(h.message), c.stored);
        // Storing a message directly must cut at the same boundary as the saved-error path.
        store_handle_error(h, C::Misuse, c.message);
        EXPECT_EQ(std::string(h.message), c.stored);
    }
}

// A shorter message written after a longer one must end at its own terminator, with none of the
// longer text left showing.
TEST(SetHandleError, ShorterMessageReplacesLongerOne) {
    NativeHandle h;
    set_handle_error(h, Error::ClusterTransactionUnsupported);
    set_handle_error(h, Error::InvalidK);
    EXPECT_STREQ(qavelbase_errmsg(&h), "InvalidK");
    EXPECT_EQ(qavelbase_errcategory(&h), C::InvalidSearch);
}

// A null handle reads as 'invalid handle' with category None, a fresh one as an empty message, and
// freeing a null string must return quietly.
TEST(NativeHandle, NullAndFreshHandles) {
    EXPECT_STREQ(qavelbase_errmsg(nullptr), "invalid handle");
    EXPECT_EQ(qavelbase_errcategory(nullptr), C::None);
    NativeHandle h;
    EXPECT_STREQ(qavelbase_errmsg(&h), "");
    EXPECT_EQ(qavelbase_errcategory(&h), C::None);
    EXPECT_STREQ(qavelbase_version(), "0.7.0");
    qavelbase_string_free(nullptr);
}

}  // namespace
}  // namespace qv
