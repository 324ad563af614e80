#include "client/remote/remote_write.h"

#include <functional>
#include <string>

#include "client/remote/typed_params.h"
#include "platform/clock.h"
#include "util/json_string.h"

namespace qv {
namespace {

constexpr std::string_view kSessionRequest = R"({"op":"session"})";

// The codes a write or session request is resent after; every other code
// is the node's definite refusal.
bool is_retry_code(std::string_view code) {
    return code == "timeout" || code == "ambiguous" || code == "retry" || code == "unavailable";
}

// Refusals that come before the node runs anything. Any other refusal
// ("internal" stands for every unforeseen error) may follow an applied
// write whose sequence the node now holds.
bool refused_before_running(std::string_view code) {
    return code == "sql" || code == "bad_request" || code == "too_large" || code == "forbidden" ||
           code == "session";
}

// The answer of a write, read strictly: a member twice or of another type
// makes it unreadable.
struct ExecAnswer {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> message;
    int64_t changes = 0;
    std::optional<int64_t> last_insert_rowid;
    bool replayed = false;
    bool queued = false;  // a timeout in the write queue: the write never ran
};

Result<ExecAnswer> read_exec_answer(std::string_view text) {
    ExecAnswer answer;
    auto optional_string = [](JsonReader& reader, std::optional<std::string>& out) -> Status {
        QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
        if (kind == JsonKind::Null) return reader.read_null();
        std::string value;
        QV_TRY(reader.read_string(value));
        out = std::move(value);
        return ok();
    };
    Status read = read_answer_members(text, [&](const std::string& name, JsonReader& reader) -> Status {
        if (name == "ok") {
            QV_ASSIGN_OR_RETURN(answer.ok, reader.read_bool());
        } else if (name == "error") {
            return optional_string(reader, answer.error);
        } else if (name == "message") {
            return optional_string(reader, answer.message);
        } else if (name == "changes") {
            QV_ASSIGN_OR_RETURN(answer.changes, read_json_i64(reader));
        } else if (name == "last_insert_rowid") {
            QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
            if (kind == JsonKind::Null) return reader.read_null();
            QV_ASSIGN_OR_RETURN(answer.last_insert_rowid, read_json_i64(reader));
        } else if (name == "replayed") {
            QV_ASSIGN_OR_RETURN(answer.replayed, reader.read_bool());
        } else if (name == "queued") {
            QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
            if (kind != JsonKind::Bool) return reader.skip_value();
            QV_ASSIGN_OR_RETURN(answer.queued, reader.read_bool());
        } else {
            return reader.skip_value();
        }
        return ok();
    });
    if (!read) return fail(Error::InvalidResponse);
    return answer;
}

// Obtains the pool's session once; it is kept for the pool's life unless the
// node forgets it.
Status ensure_remote_session(RemotePool& pool, RemoteSlot& slot, ServerError& kept) {
    if (pool.session) return ok();
    uint64_t start = platform::monotonic_ns();
    for (;;) {
        Result<std::string> answer = remote_roundtrip(slot, kSessionRequest, true);
        if (answer) {
            std::optional<uint64_t> session_id;
            bool has_ok = false, ok_true = false;
            std::optional<std::string> error, message;
            Status read = read_answer_members(*answer, [&](const std::string& name, JsonReader& reader) -> Status {
                QV_ASSIGN_OR_RETURN(JsonKind kind, reader.peek());
                if (name == "ok" && kind == JsonKind::Bool) {
                    has_ok = true;
                    QV_ASSIGN_OR_RETURN(ok_true, reader.read_bool());
                    return ok();
                }
                if (name == "session_id" && kind == JsonKind::Number) {
                    QV_ASSIGN_OR_RETURN(session_id, read_json_u64(reader));
                    return ok();
                }
                if ((name == "error" || name == "message") && kind == JsonKind::String) {
                    std::string text;
                    QV_TRY(reader.read_string(text));
                    (name == "error" ? error : message) = std::move(text);
                    return ok();
                }
                return reader.skip_value();
            });
            if (read && has_ok && ok_true) {
                pool.session = session_id.value_or(0);
                return ok();
            }
            if (read && error && !is_retry_code(*error)) {
                kept = make_server_error(*error, message);
                return fail(Error::ServerRejected);
            }
        }
        if (elapsed_ms_since(start) >= pool.operation_timeout_ms) return fail(Error::Timeout);
        platform::sleep_ms(kWriteRetryPauseMs);
    }
}

enum class SendMode : uint8_t {
    first,   // the write's first sending: a session refusal is definite until a send may have arrived
    resend,  // a resolve: an earlier send may have arrived, and a session refusal ends the resend
};

// The retry loop. The text is resent unchanged on every pass.
Result<WriteOutcome> send_write_with_retry(RemotePool& pool, RemoteSlot& slot, std::string_view text, SendMode mode,
                                           ServerError& kept) {
    uint64_t start = platform::monotonic_ns();
    bool may_have_arrived = mode == SendMode::resend;
    for (;;) {
        RoundtripTrace trace;
        Result<std::string> answer = remote_roundtrip(slot, text, true, &trace);
        if (!answer && answer.error() == Error::FrameTooLarge) return fail(Error::FrameTooLarge);
        if (trace.unanswered_sends > 0) may_have_arrived = true;
        if (answer) {
            Result<ExecAnswer> exec = read_exec_answer(*answer);
            if (exec && exec->ok) {
                return WriteOutcome{.changes = exec->changes, .last_insert_rowid = exec->last_insert_rowid,
                                    .replayed = exec->replayed};
            }
            if (exec && exec->error) {
                const std::string& code = *exec->error;
                // "session" after a send that may have arrived can hide an
                // applied write (its session may have expired since): only the
                // first arrival's refusal is definite.
                bool definite = code == "session" ? !may_have_arrived || mode == SendMode::resend
                                                  : !is_retry_code(code);
                if (definite) {
                    kept = make_server_error(code, exec->message);
                    // This sequence may be taken by an applied write: the next
                    // write must not reuse the number, or the node would
                    // answer it with that write's stored result.
                    if (may_have_arrived || !refused_before_running(code)) {
                        pool.session.reset();
                        pool.next_sequence = 1;
                    }
                    return fail(Error::ServerRejected);
                }
                // A queued timeout or "retry" never ran the write.
                bool never_ran = (code == "timeout" && exec->queued) || code == "retry";
                if (!never_ran) may_have_arrived = true;
            } else {
                may_have_arrived = true;
            }
        }
        if (elapsed_ms_since(start) >= pool.operation_timeout_ms) return fail(Error::WriteUnresolved);
        platform::sleep_ms(kWriteRetryPauseMs);
    }
}

using BuildRequest = std::function<Result<std::string>(uint64_t session, uint64_t sequence)>;

Result<WriteOutcome> run_write(RemotePool& pool, const BuildRequest& build, ServerError& kept) {
    QV_TRY(write_queue_admit(pool));
    WriteTurn turn(pool);
    if (pool.pending) return fail(Error::WritePending);
    QV_ASSIGN_OR_RETURN(RemoteSlot * slot, acquire_pool_slot(pool, SlotMode::primary));
    SlotLease lease(pool, *slot);
    QV_TRY(verify_slot_status(pool, *slot));
    // A node that forgot the session (it expired) refuses the first send with
    // "UnknownSession": nothing ran, so a new session starts over at 1.
    for (bool renewed = false;; renewed = true) {
        QV_TRY(ensure_remote_session(pool, *slot, kept));
        QV_ASSIGN_OR_RETURN(std::string text, build(*pool.session, pool.next_sequence));
        Result<WriteOutcome> outcome = send_write_with_retry(pool, *slot, text, SendMode::first, kept);
        if (outcome) {
            pool.next_sequence++;
            return outcome;
        }
        if (outcome.error() == Error::WriteUnresolved) {
            pool.pending = PendingWrite{.sequence = pool.next_sequence, .text = std::move(text)};
            return fail(Error::WritePending);
        }
        bool unknown_session = outcome.error() == Error::ServerRejected && kept.code == "session" &&
                               kept.message == "UnknownSession";
        if (!unknown_session || renewed) return outcome;
        pool.session.reset();
        pool.next_sequence = 1;
    }
}

void append_exec_head(std::string& out, std::string_view sql) {
    out.append(R"({"op":"exec","sql":)");
    append_json_string(out, sql);
    out.append(R"(,"format":"typed-v1")");
}

void append_session_tail(std::string& out, uint64_t session, uint64_t sequence) {
    out.append(R"(,"session":)").append(std::to_string(session));
    out.append(R"(,"sequence":)").append(std::to_string(sequence)).push_back('}');
}

}  // namespace

Result<WriteOutcome> remote_exec(RemotePool& pool, std::string_view sql, std::span<const TypedValue> params,
                                 ServerError& kept) {
    return run_write(
        pool,
        [&](uint64_t session, uint64_t sequence) -> Result<std::string> {
            std::string text;
            append_exec_head(text, sql);
            if (!params.empty()) {
                text.append(R"(,"params":)");
                QV_TRY(write_typed_params(text, params));
            }
            append_session_tail(text, session, sequence);
            return text;
        },
        kept);
}

Result<WriteOutcome> remote_exec_batch_send(RemotePool& pool, std::string_view sql,
                                            std::span<const std::span<const TypedValue>> rows, ServerError& kept) {
    if (rows.empty()) return fail(Error::EmptyBatch);
    if (rows.size() > kMaxBatchRows) return fail(Error::TooManyStatements);
    return run_write(
        pool,
        [&](uint64_t session, uint64_t sequence) -> Result<std::string> {
            std::string text;
            append_exec_head(text, sql);
            text.append(R"(,"param_batch":[)");
            for (size_t i = 0; i < rows.size(); i++) {
                if (i > 0) text.push_back(',');
                QV_TRY(write_typed_params(text, rows[i]));
            }
            text.push_back(']');
            append_session_tail(text, session, sequence);
            return text;
        },
        kept);
}

Result<WriteOutcome> remote_resolve_pending(RemotePool& pool, ServerError& kept) {
    QV_TRY(write_queue_admit(pool));
    WriteTurn turn(pool);
    if (!pool.pending) return fail(Error::NoPendingWrite);
    QV_ASSIGN_OR_RETURN(RemoteSlot * slot, acquire_pool_slot(pool, SlotMode::primary));
    SlotLease lease(pool, *slot);
    QV_TRY(verify_slot_status(pool, *slot));
    Result<WriteOutcome> outcome = send_write_with_retry(pool, *slot, pool.pending->text, SendMode::resend, kept);
    if (outcome) {
        pool.pending.reset();
        pool.next_sequence++;
        return outcome;
    }
    if (outcome.error() == Error::WriteUnresolved) return fail(Error::WritePending);
    pool.pending.reset();
    if (outcome.error() == Error::ServerRejected && kept.code == "session") {
        // The node no longer knows what became of the write: its outcome is
        // unknown, never a success. Its sequence may or may not be used, so
        // the next write starts a new session at 1.
        pool.session.reset();
        pool.next_sequence = 1;
        return fail(Error::WriteUnresolved);
    }
    return outcome;
}

}  // namespace qv
