/*
 * Checks the writers that turn error codes and results into one-line JSON answers, comparing each
 * answer's exact text. `write_error_for_code` maps an `Error` to an error kind and a message, and
 * asks the `LeaderLookup` only for `NotLeader`, where it names the leader or writes null. SQL
 * messages go through `sql_message_for_answer`, and query errors through `write_query_error`; both
 * cut a message to 512 bytes before escaping it. Exec answers are checked for key order, and the
 * fixed-shape writers are checked through a table of callables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "client/server/answers.h"

namespace qv {
namespace {

// Stands in for the node's leader lookup, counting the calls (which take the
// node mutex in the real one).
struct FakeLeaders : LeaderLookup {
    // The leader this lookup reports; left empty, it reports that no leader is known.
    std::optional<LeaderAddress> leader;
    // Counted so a test can prove which error codes consult the lookup at all.
    int calls = 0;
    std::optional<LeaderAddress> not_leader_target() override {
        calls++;
        return leader;
    }
};

// Expects the write to succeed and copies the text out, because the writer is local to this call.
std::string answer_for(Error error, FakeLeaders& leaders, const LastSqlError& message = {}) {
    AnswerWriter writer;
    EXPECT_TRUE(write_error_for_code(writer, error, message, leaders));
    return std::string(writer.text());
}

TEST(AnswersTest, ErrorForCodeTable) {
    struct Case { Error error; std::string answer; };
    // Several codes share an answer: both leader-not-ready codes give one message, the session
    // codes give their error name as the message, and the internal codes give their error name
    // too.
    const Case cases[] = {
        {Error::Unavailable, R"({"ok":false,"error":"unavailable","message":"node unavailable"})"},
        {Error::StorageFailed,
         R"({"ok":false,"error":"unavailable","message":"durable storage failed; node stopped"})"},
        {Error::RecoveryRetentionExceeded,
         R"({"ok":false,"error":"unavailable","message":"journal storage ceiling reached; awaiting trim or capacity"})"},
        {Error::LogSealed, R"({"ok":false,"error":"retry","message":"membership change in progress"})"},
        {Error::LeaderNotReady, R"({"ok":false,"error":"retry","message":"leader is still applying inherited slots"})"},
        {Error::LeaderCatchingUp,
         R"({"ok":false,"error":"retry","message":"leader is still applying inherited slots"})"},
        {Error::TransactionTooLarge,
         R"({"ok":false,"error":"too_large","message":"transaction payload exceeds the 64 MiB wire limit"})"},
        {Error::UnknownSession, R"({"ok":false,"error":"session","message":"UnknownSession"})"},
        {Error::SequenceGap, R"({"ok":false,"error":"session","message":"SequenceGap"})"},
        {Error::ResultExpired, R"({"ok":false,"error":"session","message":"ResultExpired"})"},
        {Error::Ambiguous,
         R"({"ok":false,"error":"ambiguous","message":"write fate unknown; retry idempotently"})"},
        {Error::OpTimeout, R"({"ok":false,"error":"timeout","message":"operation timed out"})"},
        {Error::OpTimeoutQueued,
         R"({"ok":false,"error":"timeout","queued":true,"message":"write queue wait expired before execution"})"},
        {Error::CorruptSegment, R"({"ok":false,"error":"internal","message":"CorruptSegment"})"},
        {Error::OutOfMemory, R"({"ok":false,"error":"internal","message":"OutOfMemory"})"},
    };
    for (const Case& c : cases) {
        // A fresh lookup for each case, so the call count belongs to that case alone.
        FakeLeaders leaders;
        EXPECT_EQ(answer_for(c.error, leaders), c.answer) << error_name(c.error);
        // Only the not-leader row reads the node.
        EXPECT_EQ(leaders.calls, 0) << error_name(c.error);
    }
}

TEST(AnswersTest, SqlMessagesAreEscapedAndCut) {
    FakeLeaders leaders;
    LastSqlError saved;
    // The saved message, with its quote and newline, wins over the connection's "other" message
    // and is escaped in the answer.
    saved.set("UNIQUE constraint failed: t.\"id\"\nline", 2067);
    EXPECT_EQ(answer_for(Error::SqliteError, leaders, sql_message_for_answer(saved, "other")),
              R"({"ok":false,"error":"sql","message":"UNIQUE constraint failed: t.\"id\"\nline"})");
    // With nothing saved, the connection's message is used.
    EXPECT_EQ(answer_for(Error::SqliteBusy, leaders, sql_message_for_answer({}, "database is locked")),
              R"({"ok":false,"error":"sql","message":"database is locked"})");
    // With neither a saved nor a connection message, a fixed text stands in its place.
    EXPECT_EQ(answer_for(Error::SqliteError, leaders, sql_message_for_answer({}, std::nullopt)),
              R"({"ok":false,"error":"sql","message":"no live database connection"})");
    EXPECT_EQ(leaders.calls, 0);
    // A 600-byte connection message comes back already cut to 512 bytes.
    std::string long_connection_message(600, 'x');
    EXPECT_EQ(sql_message_for_answer({}, long_connection_message).message().size(), 512u);

    // A message over 512 bytes is cut to 512, before escaping, at a character
    // boundary.
    std::string long_message(511, 'a');
    // The 511 'a's fill bytes 0 to 510, and the two-byte character takes bytes 511 and 512. A cut
    // at 512 would split that character, so the cut falls back to 511, dropping both the character
    // and the tail.
    long_message += "\xc3\xa9 tail";
    AnswerWriter writer;
    ASSERT_TRUE(write_query_error(writer, Error::SqliteError, long_message));
    EXPECT_EQ(writer.text(), R"({"ok":false,"error":"sql","message":")" + std::string(511, 'a') + "\"}");
    // The 600 quotes are cut to 512 before escaping, so the answer holds 512 escaped quotes, 1024
    // characters in all. Cutting after escaping would have left only 256 quotes.
    std::string quotes(600, '"');
    writer.clear();
    ASSERT_TRUE(write_query_error(writer, Error::SqliteError, quotes));
    std::string escaped;
    for (int i = 0; i < 512; i++) escaped += "\\\"";
    EXPECT_EQ(writer.text(), R"({"ok":false,"error":"sql","message":")" + escaped + "\"}");
}

TEST(AnswersTest, NotLeaderNamesTheLeaderOrNull) {
    FakeLeaders leaders;
    leaders.leader = LeaderAddress{.id = 2, .host = "127.0.0.2", .port = 7000};
    EXPECT_EQ(answer_for(Error::NotLeader, leaders),
              R"({"ok":false,"error":"not_leader","leader":{"id":2,"host":"127.0.0.2","port":7000}})");
    leaders.leader.reset();
    // When no leader is known, the leader member is JSON null rather than absent.
    EXPECT_EQ(answer_for(Error::NotLeader, leaders), R"({"ok":false,"error":"not_leader","leader":null})");

    // Host names are free text.
    AnswerWriter writer;
    // Extreme values: the largest 32-bit id, port 65535, and a host holding a quote and a
    // backslash, both of which are escaped.
    ASSERT_TRUE(write_not_leader_answer(writer, LeaderAddress{.id = 4294967295u, .host = "h\"\\", .port = 65535}));
    EXPECT_EQ(writer.text(),
              R"({"ok":false,"error":"not_leader","leader":{"id":4294967295,"host":"h\"\\","port":65535}})");
}

TEST(AnswersTest, QueryErrorTable) {
    struct Case { Error error; std::string answer; };
    // Most codes have a fixed message; the last two rows show that `SqliteError` and any code
    // outside the table pass through the message they are given.
    const Case cases[] = {
        {Error::SqliteInterrupted, R"({"ok":false,"error":"sql","message":"query exceeded the SQLite VM budget"})"},
        {Error::WriteInReadQuery, R"({"ok":false,"error":"sql","message":"statement is not read-only; use exec"})"},
        {Error::NoDatabaseImage, R"({"ok":false,"error":"sql","message":"no database image on this member yet"})"},
        {Error::RoleCannotRead,
         R"({"ok":false,"error":"forbidden","message":"this node type does not serve SQLite reads"})"},
        {Error::QueryResultTooLarge,
         R"({"ok":false,"error":"sql","message":"query exceeded the remote byte limit"})"},
        {Error::QueryRowLimit, R"({"ok":false,"error":"sql","message":"query exceeded the remote row limit"})"},
        {Error::SqliteError, R"({"ok":false,"error":"sql","message":"no such table: t"})"},
        {Error::OutOfMemory, R"({"ok":false,"error":"sql","message":"no such table: t"})"},
    };
    for (const Case& c : cases) {
        AnswerWriter writer;
        ASSERT_TRUE(write_query_error(writer, c.error, "no such table: t"));
        EXPECT_EQ(writer.text(), c.answer) << error_name(c.error);
    }
}

TEST(AnswersTest, ExecAnswersHaveTheirKeysInOrder) {
    AnswerWriter writer;
    // Without a rowid, `last_insert_rowid` is left out, and `replayed` is written as false.
    ASSERT_TRUE(write_exec_answer(writer, ExecAnswer{.changes = 3, .slot = 17}));
    EXPECT_EQ(writer.text(), R"({"ok":true,"format":"typed-v1","changes":3,"slot":17,"replayed":false})");
    writer.clear();
    ASSERT_TRUE(write_exec_answer(
        writer, ExecAnswer{.changes = 1, .slot = 18446744073709551615u, .last_insert_rowid = -9, .has_rowid = true}));
    EXPECT_EQ(writer.text(),
              R"({"ok":true,"format":"typed-v1","changes":1,"slot":18446744073709551615,"replayed":false,"last_insert_rowid":-9})");
    writer.clear();
    // The plain form leaves out both `format` and `last_insert_rowid`, even when a rowid is set.
    ASSERT_TRUE(write_plain_exec_answer(
        writer, ExecAnswer{.changes = 2, .slot = 0, .last_insert_rowid = 5, .has_rowid = true, .replayed = true}));
    EXPECT_EQ(writer.text(), R"({"ok":true,"changes":2,"slot":0,"replayed":true})");
}

TEST(AnswersTest, FixedShapes) {
    // Each writer returns a `Status`, and the test checks that status before the text.
    struct Case { std::function<Status(AnswerWriter&)> write; std::string answer; };
    const Case cases[] = {
        {[](AnswerWriter& w) { return write_queued_timeout_answer(w); },
         R"({"ok":false,"error":"timeout","queued":true,"message":"write queue wait expired before execution"})"},
        {[](AnswerWriter& w) { return write_internal_answer(w, Error::StorageFailed); },
         R"({"ok":false,"error":"internal","message":"StorageFailed"})"},
        {[](AnswerWriter& w) { return write_backup_error_answer(w, "not_leader"); },
         R"({"ok":false,"error":"not_leader","message":"backup unavailable"})"},
        {[](AnswerWriter& w) { return write_backup_error_answer(w, error_name(Error::StorageFailed)); },
         R"({"ok":false,"error":"StorageFailed","message":"backup unavailable"})"},
        {[](AnswerWriter& w) { return write_error_answer(w, ClientErrorCode::BadRequest, "malformed request"); },
         R"({"ok":false,"error":"bad_request","message":"malformed request"})"},
        {[](AnswerWriter& w) { return write_error_answer(w, "operation_conflict", "a \"b\"\n"); },
         R"({"ok":false,"error":"operation_conflict","message":"a \"b\"\n"})"},
    };
    for (const Case& c : cases) {
        AnswerWriter writer;
        ASSERT_TRUE(c.write(writer));
        EXPECT_EQ(writer.text(), c.answer);
    }
}

}  // namespace
}  // namespace qv
