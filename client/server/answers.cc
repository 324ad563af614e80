/*
 * Builds the shared JSON answer shapes by appending fixed key text and values to an AnswerWriter
 * in a fixed order, stopping at the first failed append through QV_TRY. write_error_for_code and
 * write_query_error map an internal Error to a client code and message and end in
 * write_error_answer, and the two exec writers share the changes, slot and replayed fields.
 */
#include "client/server/answers.h"

#include "util/utf8_prefix.h"

namespace qv {
namespace {

// An SQL message is cut to this many bytes, at a character boundary.
constexpr size_t kSqlMessageLimit = 512;

// The message is cut to the length utf8_prefix_length returns for the 512-byte limit, so a long
// SQLite message cannot make the answer grow without bound; write_query_error's default case
// relies on this for the caller's text.
Status write_sql_answer(AnswerWriter& writer, std::string_view message) {
    return write_error_answer(writer, ClientErrorCode::Sql,
                              message.substr(0, utf8_prefix_length(message, kSqlMessageLimit)));
}

// Leaves the object open and without a leading comma, so each caller writes the opening brace and
// the closing fields and brace itself.
Status write_exec_fields(AnswerWriter& writer, const ExecAnswer& exec) {
    QV_TRY(writer.append("\"changes\":"));
    QV_TRY(writer.append_i64(exec.changes));
    QV_TRY(writer.append(",\"slot\":"));
    QV_TRY(writer.append_u64(exec.slot));
    QV_TRY(writer.append(",\"replayed\":"));
    return writer.append_bool(exec.replayed);
}

}  // namespace

// The code is appended raw inside quotes, without escaping, which is why its string form must come
// from a closed set; only the message goes through append_string. A failure partway leaves a
// partial object in the writer, and the Status returned reports it.
Status write_error_answer(AnswerWriter& writer, std::string_view code, std::string_view message) {
    QV_TRY(writer.append("{\"ok\":false,\"error\":\""));
    QV_TRY(writer.append(code));
    QV_TRY(writer.append("\",\"message\":"));
    QV_TRY(writer.append_string(message));
    return writer.append("}");
}

Status write_error_answer(AnswerWriter& writer, ClientErrorCode code, std::string_view message) {
    return write_error_answer(writer, client_error_code_name(code), message);
}

// With leader id 2, host "h" and port 7000 the text is
// {"ok":false,"error":"not_leader","leader":{"id":2,"host":"h","port":7000}}; without one, the
// leader value is null and the outer brace closes in the same append.
Status write_not_leader_answer(AnswerWriter& writer, const std::optional<LeaderAddress>& leader) {
    QV_TRY(writer.append("{\"ok\":false,\"error\":\"not_leader\",\"leader\":"));
    if (!leader) return writer.append("null}");
    QV_TRY(writer.append("{\"id\":"));
    QV_TRY(writer.append_u64(leader->id));
    QV_TRY(writer.append(",\"host\":"));
    QV_TRY(writer.append_string(leader->host));
    QV_TRY(writer.append(",\"port\":"));
    QV_TRY(writer.append_u64(leader->port));
    return writer.append("}}");
}

Status write_queued_timeout_answer(AnswerWriter& writer) {
    return writer.append(
        "{\"ok\":false,\"error\":\"timeout\",\"queued\":true,"
        "\"message\":\"write queue wait expired before execution\"}");
}

Status write_internal_answer(AnswerWriter& writer, Error error) {
    return write_error_answer(writer, ClientErrorCode::Internal, error_name(error));
}

Status write_backup_error_answer(AnswerWriter& writer, std::string_view code) {
    return write_error_answer(writer, code, "backup unavailable");
}

// A saved error wins even when a connection message exists. Otherwise a new LastSqlError is built
// from the connection message or the fallback text, with 0 as its second argument.
LastSqlError sql_message_for_answer(const LastSqlError& saved,
                                    std::optional<std::string_view> connection_message) {
    if (saved.is_set()) return saved;
    LastSqlError message;
    message.set(connection_message.value_or("no live database connection"), 0);
    return message;
}

// Several engine errors share one client code: the storage and retention errors answer
// Unavailable, and the membership, transfer, in-flight and leadership errors answer Retry.
// NotLeader is the only case that calls leaders, which may take the node mutex. Any error not
// listed becomes an internal answer carrying the error's name.
Status write_error_for_code(AnswerWriter& writer, Error error, const LastSqlError& sql_message,
                            LeaderLookup& leaders) {
    using enum ClientErrorCode;
    switch (error) {
        case Error::Unavailable: return write_error_answer(writer, Unavailable, "node unavailable");
        case Error::StorageFailed:
            return write_error_answer(writer, Unavailable, "durable storage failed; node stopped");
        case Error::RecoveryRetentionExceeded:
            return write_error_answer(writer, Unavailable,
                                      "journal storage ceiling reached; awaiting trim or capacity");
        case Error::LogSealed: return write_error_answer(writer, Retry, "membership change in progress");
        case Error::TransferPinInProgress: return write_error_answer(writer, Retry, "state transfer in progress");
        case Error::WriteInFlight: return write_error_answer(writer, Retry, "a write is still being decided");
        case Error::LeadershipChanged:
            return write_error_answer(writer, Retry, "leadership changed; the write did not run");
        case Error::LeaderNotReady:
        case Error::LeaderCatchingUp:
        case Error::UndecidedBelow:
            return write_error_answer(writer, Retry, "leader is still applying inherited slots");
        // Both SQLite errors write the caller's prepared message, which sql_message_for_answer
        // chose while the mutex was held.
        case Error::SqliteError:
        case Error::SqliteBusy: return write_sql_answer(writer, sql_message.message());
        case Error::TransactionTooLarge:
            return write_error_answer(writer, TooLarge, "transaction payload exceeds the 64 MiB wire limit");
        case Error::NotLeader: return write_not_leader_answer(writer, leaders.not_leader_target());
        // Session errors carry the error's own name as their message.
        case Error::UnknownSession:
        case Error::SequenceGap:
        case Error::ResultExpired: return write_error_answer(writer, Session, error_name(error));
        case Error::Ambiguous:
            return write_error_answer(writer, Ambiguous, "write fate unknown; retry idempotently");
        case Error::OpTimeout: return write_error_answer(writer, Timeout, "operation timed out");
        case Error::OpTimeoutQueued: return write_queued_timeout_answer(writer);
        default: return write_internal_answer(writer, error);
    }
}

// Unlike write_error_for_code, an unlisted error falls to an SQL answer with the caller's message
// rather than an internal answer. RoleCannotRead is the one Forbidden case.
Status write_query_error(AnswerWriter& writer, Error error, std::string_view sql_message) {
    using enum ClientErrorCode;
    switch (error) {
        case Error::SqliteInterrupted:
            return write_error_answer(writer, Sql, "query exceeded the SQLite VM budget");
        case Error::WriteInReadQuery:
            return write_error_answer(writer, Sql, "statement is not read-only; use exec");
        case Error::NoDatabaseImage:
            return write_error_answer(writer, Sql, "no database image on this member yet");
        case Error::RoleCannotRead:
            return write_error_answer(writer, Forbidden, "this node type does not serve SQLite reads");
        case Error::QueryResultTooLarge:
            return write_error_answer(writer, Sql, "query exceeded the remote byte limit");
        case Error::QueryRowLimit: return write_error_answer(writer, Sql, "query exceeded the remote row limit");
        case Error::TransferPinInProgress: return write_error_answer(writer, Retry, "state transfer in progress");
        case Error::WriteInFlight: return write_error_answer(writer, Retry, "a write is still being decided");
        default: return write_sql_answer(writer, sql_message);
    }
}

// For has_rowid set, changes 1, slot 9, rowid 5 and not replayed, the text is
// {"ok":true,"format":"typed-v1","changes":1,"slot":9,"replayed":false,"last_insert_rowid":5}.
Status write_exec_answer(AnswerWriter& writer, const ExecAnswer& exec) {
    QV_TRY(writer.append("{\"ok\":true,\"format\":\"typed-v1\","));
    QV_TRY(write_exec_fields(writer, exec));
    if (exec.has_rowid) {
        QV_TRY(writer.append(",\"last_insert_rowid\":"));
        QV_TRY(writer.append_i64(exec.last_insert_rowid));
    }
    return writer.append("}");
}

Status write_plain_exec_answer(AnswerWriter& writer, const ExecAnswer& exec) {
    QV_TRY(writer.append("{\"ok\":true,"));
    QV_TRY(write_exec_fields(writer, exec));
    return writer.append("}");
}

}  // namespace qv
