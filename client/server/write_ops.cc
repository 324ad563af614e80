/*
 * Handles the client ops that change the database. Each handler validates its request and, on bad
 * input, writes an error answer itself. It then ensures the meta tables exist through
 * ensure_meta_schema. After that it hands run_client_write a lambda that does one engine write and
 * turns its WriteOutcome into an ExecAnswer. The answer or failure is written only after
 * run_client_write returns. "exec" runs either plain SQL as a script, or a typed form with
 * parameters or a parameter batch as prepared statements in one write. A session id with a
 * sequence number lets the engine recognise a repeated write and answer it without writing again.
 */
#include "client/server/write_ops.h"

#include <optional>
#include <vector>

#include "client/server/request_format.h"
#include "client/server/write_path.h"
#include "engine/sql/sessions.h"
#include "engine/sql/write_path.h"

namespace qv {

namespace {

// The returned Status reflects writing the error answer, not the request's fault, so a handler
// that answers bad input can still return success.
Status bad_request(AnswerWriter& writer, std::string_view message) {
    return write_error_answer(writer, ClientErrorCode::BadRequest, message);
}

// handle_exec has already refused a session without a sequence, so `sequence` is set whenever
// `session` is.
std::optional<SessionKey> session_key(const ClientRequest& request) {
    if (!request.session) return std::nullopt;
    return SessionKey{*request.session, *request.sequence, true};
}

// A rowid is reported only when a row collector was passed, the statements changed the last insert
// rowid, and the write actually ran rather than being replayed.
ExecAnswer exec_answer(const WriteOutcome& outcome, const CollectedRows* rows) {
    ExecAnswer answer;
    answer.changes = int64_t(outcome.changes);
    answer.slot = outcome.slot;
    answer.replayed = outcome.replayed;
    if (rows != nullptr && rows->rowid_changed && !outcome.replayed) {
        answer.has_rowid = true;
        answer.last_insert_rowid = rows->last_insert_rowid;
    }
    return answer;
}

// A repeat of the session's last write answers its stored count, slot 0,
// without writing; anything else goes on to the write.
Result<std::optional<ExecAnswer>> replay_of(Engine& engine, const std::optional<SessionKey>& session) {
    // Without a session there is nothing to replay; the empty optional tells the caller to go on
    // to the write.
    if (!session) return std::optional<ExecAnswer>();
    QV_ASSIGN_OR_RETURN(SequenceCheck check, check_session_sequence(engine, session->session_id, session->sequence));
    if (check.verdict != SequenceVerdict::replay) return std::optional<ExecAnswer>();
    ExecAnswer answer;
    // The replayed answer keeps slot 0, so run_client_write's commit wait returns at once and
    // proposes nothing.
    answer.changes = int64_t(check.stored_changes);
    answer.replayed = true;
    return std::optional<ExecAnswer>(answer);
}

Result<ExecAnswer> exec_plain_replicated(Engine& engine, const std::string& sql,
                                         const std::optional<SessionKey>& session) {
    // Only a session-less plain write checks the role here. With a session, the id and sequence go
    // to exec_idempotent, and its outcome is answered the same way.
    if (!session) {
        if (!engine.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
        QV_ASSIGN_OR_RETURN(WriteOutcome outcome,
                            execute_write(engine, true, WriteRequest::of_script(sql.c_str()), SessionKey{}, nullptr));
        return exec_answer(outcome, nullptr);
    }
    QV_ASSIGN_OR_RETURN(WriteOutcome outcome,
                        exec_idempotent(engine, session->session_id, session->sequence, sql.c_str()));
    return exec_answer(outcome, nullptr);
}

// One engine write of a statement list: a single statement with its
// parameters, or one statement per batch row, in one transaction.
Result<ExecAnswer> exec_statement_replicated(Engine& engine, std::span<const SqlStatement> statements,
                                             const std::optional<SessionKey>& session) {
    // The role check applies only without a session. A session-keyed request therefore reaches the
    // replay check even on a node whose capabilities do not serve writes.
    if (!session && !engine.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    QV_ASSIGN_OR_RETURN(std::optional<ExecAnswer> replayed, replay_of(engine, session));
    if (replayed) return *replayed;
    CollectedRows rows;
    // A session-less write passes a default SessionKey. `rows` collects the last insert rowid for
    // the answer.
    QV_ASSIGN_OR_RETURN(WriteOutcome outcome, execute_write(engine, true, WriteRequest::of_statements(statements),
                                                            session.value_or(SessionKey{}), &rows));
    return exec_answer(outcome, &rows);
}

// The statement points at `sql`'s bytes and the params' values without copying them. Both must
// therefore outlive every use of the statement.
SqlStatement statement_of(const std::string& sql, const TypedParams& params) {
    return SqlStatement{sql.c_str(), sql.size(), params.values().data(), params.values().size()};
}

Status answer_write(NodeRuntime& node, const std::expected<ExecAnswer, ClientWriteFailure>& result, bool typed,
                    AnswerWriter& writer) {
    // On failure, the error answer comes from the failure's error and captured SQL message.
    // `typed` selects the answer format.
    if (!result) return write_client_write_failure(node, result.error(), writer);
    return typed ? write_exec_answer(writer, *result) : write_plain_exec_answer(writer, *result);
}

Status exec_typed(NodeRuntime& node, const ClientRequest& request, const std::optional<SessionKey>& session,
                  AnswerWriter& writer) {
    const std::string& sql = *request.sql;
    // When both are given, the request is refused before anything is decoded.
    if (request.params && request.param_batch)
        return bad_request(writer, "params and param_batch are mutually exclusive");
    if (request.param_batch) {
        const std::vector<WireTypedValues>& batch = *request.param_batch;
        if (batch.empty()) return bad_request(writer, "param_batch is empty");
        // A batch of 1025 rows exceeds kMaxParamBatchRows of 1024 and is refused, while exactly
        // 1024 rows proceed.
        if (batch.size() > kMaxParamBatchRows) return bad_request(writer, "param_batch exceeds the statement limit");
        // Every row is decoded before any statement is built, so one bad row refuses the whole
        // batch before anything is written. Because `rows` is reserved and complete before the
        // statements take pointers into it, no reallocation moves a row afterwards.
        std::vector<TypedParams> rows;
        rows.reserve(batch.size());
        for (const WireTypedValues& wire : batch) {
            Result<TypedParams> decoded = decode_typed_params(wire);
            if (!decoded) return bad_request(writer, "invalid params");
            rows.push_back(std::move(*decoded));
        }
        std::vector<SqlStatement> statements;
        statements.reserve(rows.size());
        for (const TypedParams& row : rows) statements.push_back(statement_of(sql, row));
        // Capturing by reference holds because run_client_write calls the work before it returns.
        auto result = run_client_write(
            node, [&](Engine& engine) { return exec_statement_replicated(engine, statements, session); });
        return answer_write(node, result, true, writer);
    }
    // A span, not a copy: the decoded texts point into the request's own list.
    Result<TypedParams> params = decode_typed_params(request.params ? std::span<const WireTypedValue>(*request.params)
                                                                   : std::span<const WireTypedValue>());
    if (!params) return bad_request(writer, "invalid params");
    const SqlStatement statement = statement_of(sql, *params);
    auto result = run_client_write(
        node, [&](Engine& engine) { return exec_statement_replicated(engine, {&statement, 1}, session); });
    return answer_write(node, result, true, writer);
}

}  // namespace

Status handle_exec(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    // Both the plain and the typed form need sql.
    if (!request.sql) return bad_request(writer, "exec needs sql");
    if (request.session.has_value() != request.sequence.has_value())
        return bad_request(writer, "session and sequence go together");
    // When `proceed` is false, the format check has already written its answer, so the handler
    // ends with success.
    QV_ASSIGN_OR_RETURN(RequestFormat format, check_request_format(request, writer));
    if (!format.proceed) return ok();
    // ensure_meta_schema likewise writes its own failure answer and returns false.
    QV_ASSIGN_OR_RETURN(bool proceed, ensure_meta_schema(node, writer));
    if (!proceed) return ok();
    const std::optional<SessionKey> session = session_key(request);
    if (format.typed) return exec_typed(node, request, session, writer);
    auto result = run_client_write(
        node, [&](Engine& engine) { return exec_plain_replicated(engine, *request.sql, session); });
    return answer_write(node, result, false, writer);
}

Status handle_session(NodeRuntime& node, AnswerWriter& writer) {
    QV_ASSIGN_OR_RETURN(bool proceed, ensure_meta_schema(node, writer));
    if (!proceed) return ok();
    uint64_t session_id = 0;
    auto result = run_client_write(node, [&](Engine& engine) -> Result<ExecAnswer> {
        QV_ASSIGN_OR_RETURN(session_id, create_session(engine));
        ExecAnswer answer;
        // The slot comes from the engine's last write, so run_client_write waits for the session's
        // creation to commit before the id is answered.
        answer.slot = engine.last_write.slot;
        return answer;
    });
    // session_id is read only on success; a failed create_session returns its error through
    // `result` first.
    if (!result) return write_client_write_failure(node, result.error(), writer);
    QV_TRY(writer.append("{\"ok\":true,\"session_id\":"));
    QV_TRY(writer.append_u64(session_id));
    return writer.append("}");
}

Status handle_enable_search_feature(NodeRuntime& node, AnswerWriter& writer) {
    QV_ASSIGN_OR_RETURN(bool proceed, ensure_meta_schema(node, writer));
    if (!proceed) return ok();
    // "on conflict(key) do nothing" makes a repeat of this op leave an existing
    // search_feature_version row as it is. The answer reports version 1 either way.
    auto result = run_client_write(node, [](Engine& engine) -> Result<ExecAnswer> {
        QV_ASSIGN_OR_RETURN(WriteOutcome outcome,
                            execute_write(engine, false,
                                          WriteRequest::of_script("insert into __qavel_meta(key, value) values "
                                                                  "('search_feature_version', '1') on conflict(key) "
                                                                  "do nothing"),
                                          SessionKey{}, nullptr));
        return exec_answer(outcome, nullptr);
    });
    if (!result) return write_client_write_failure(node, result.error(), writer);
    QV_TRY(writer.append("{\"ok\":true,\"slot\":"));
    // The reported slot is the write's own, which wait_for_commit waited on before
    // run_client_write returned.
    QV_TRY(writer.append_u64(result->slot));
    return writer.append(",\"search_feature_version\":1}");
}

Status handle_expire_sessions(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    if (!request.retain) return bad_request(writer, "expire-sessions needs retain");
    QV_ASSIGN_OR_RETURN(bool proceed, ensure_meta_schema(node, writer));
    if (!proceed) return ok();
    // `retain` is copied into the lambda by value, so the lambda depends on no reference to the
    // request.
    const uint64_t retain = *request.retain;
    auto result = run_client_write(node, [retain](Engine& engine) -> Result<ExecAnswer> {
        QV_ASSIGN_OR_RETURN(WriteOutcome outcome, engine_expire_sessions(engine, retain));
        return exec_answer(outcome, nullptr);
    });
    if (!result) return write_client_write_failure(node, result.error(), writer);
    QV_TRY(writer.append("{\"ok\":true,\"expired\":"));
    // "expired" is the changes count of the expiry write, cast to signed in exec_answer.
    QV_TRY(writer.append_i64(result->changes));
    return writer.append("}");
}

}  // namespace qv
