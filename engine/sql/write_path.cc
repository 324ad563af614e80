#include "engine/sql/write_path.h"

#include <vector>

#include "engine/engine_pump.h"
#include "engine/sql/capture_authorizer.h"
#include "engine/sql/capture_contract.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/statement_cache.h"
#include "engine/sql/wal_capture.h"
#include "engine/store/hash_chain.h"
#include "platform/failpoint.h"
#include "platform/random.h"
#include "util/hex.h"

namespace qv {

namespace {

// What a payload may add on top of the journal and the payloads already
// kept: the largest payload plus its bookkeeping.
constexpr uint64_t kWriteHeadroom = 67114271;
// The write path refuses a payload of this length or more.
constexpr uint64_t kPayloadLimit = 67108792;
constexpr uint64_t kPayloadFixedBytes = 68;

constexpr const char* kBeginImmediate = "begin immediate";
constexpr const char* kCommit = "commit";
constexpr const char* kBumpWriteSeq =
    "update main.__qavel_meta set value = cast(value as integer) + 1 where key = 'write_seq'";
constexpr const char* kUpdateSession =
    "update main.__qavel_sessions set next_sequence = ?1, last_sequence = ?2, last_changes = ?3, "
    "last_activity_slot = (select cast(value as integer) from main.__qavel_meta where key = 'write_seq') "
    "where id = ?4";
constexpr const char* kStoreBatchId = "insert or replace into main.__qavel_meta(key, value) values ('batch_id', ?1)";

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

Status step_once(sqlite3_stmt* statement) { return sqlite_result(sqlite3_step(statement)); }

// The engine's own statements are prepared once per write connection. They
// touch the reserved tables, so they run with the capture guard clear.
Result<StatementRun> bookkeeping_statement(SqlState& sql, const char* text) {
    return cached_statement(&sql.statements, text, 0, [&] { return prepare_statement(sql.write_connection.get(), text); });
}

Status run_bookkeeping(SqlState& sql, const char* text) {
    QV_ASSIGN_OR_RETURN(StatementRun run, bookkeeping_statement(sql, text));
    return step_once(run.get());
}

Status write_session_row(SqlState& sql, const SessionKey& session, uint64_t changes) {
    QV_TRY(run_bookkeeping(sql, kBumpWriteSeq));
    QV_ASSIGN_OR_RETURN(StatementRun statement, bookkeeping_statement(sql, kUpdateSession));
    sqlite3_stmt* s = statement.get();
    QV_TRY(sqlite_result(sqlite3_bind_int64(s, 1, int64_t(session.sequence + 1))));
    QV_TRY(sqlite_result(sqlite3_bind_int64(s, 2, int64_t(session.sequence))));
    QV_TRY(sqlite_result(sqlite3_bind_int64(s, 3, int64_t(changes))));
    QV_TRY(sqlite_result(sqlite3_bind_int64(s, 4, int64_t(session.session_id))));
    return step_once(s);
}

Status write_batch_id(SqlState& sql, const BatchId& batch_id) {
    QV_ASSIGN_OR_RETURN(StatementRun statement, bookkeeping_statement(sql, kStoreBatchId));
    std::string text = hex_bytes_in_order(batch_id);
    QV_TRY(sqlite_result(sqlite3_bind_text(statement.get(), 1, text.c_str(), int(text.size()), SQLITE_TRANSIENT)));
    return step_once(statement.get());
}

// From the commit on, the image holds a transaction the log may never
// decide; every failure sends the next call through a rebuild.
Result<WriteOutcome> abandon(Engine& e, Error error) {
    e.in_flight = {};
    e.needs_rebuild = true;
    return fail(error);
}

Result<std::vector<uint8_t>> capture_payload(Engine& e, uint64_t changes, const SessionKey& session) {
    SqlState& sql = e.sql;
    uint32_t page_size = sql.page_size;
    uint64_t per_page = kPayloadDescriptorSize + page_size;
    uint64_t max_frames = (kPayloadLimit - 1 - kPayloadFixedBytes) / per_page;
    if (!sql.wal_file.valid()) {
        QV_ASSIGN_OR_RETURN(sql.wal_file, open_wal_for_capture(*e.fs, e.data_dir.root()));
        sql.wal_fs = e.fs;
    }
    QV_ASSIGN_OR_RETURN(CapturedFrames frames,
                        read_open_wal_frames(*e.fs, sql.wal_file, page_size, sql.wal_frames_captured,
                                             sql.wal_frames_committed, max_frames, e.wal_salt));
    sql.wal_frames_captured = sql.wal_frames_committed;

    uint32_t n = uint32_t(frames.descriptors.size());
    PayloadRange range{session.present ? session.session_id : 0, session.present ? session.sequence : 0, 0, n,
                       changes};
    std::vector<PayloadPage> pages;
    try {
        pages.reserve(n);
        for (uint32_t i = 0; i < n; i++) {
            pages.push_back({frames.descriptors[i], std::span(frames.images).subspan(uint64_t(i) * page_size, page_size)});
        }
        return encode_payload(page_size, e.database_id, std::span(&range, 1), pages);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace

bool leader_caught_up(const Engine& e) {
    paxos_check_step_invariants(*e.core);
    return e.applied.applied_slot + 1 >= e.core->next_slot;
}

bool core_sealed(const PaxosCore& core) {
    return core.sealed || (core.decided_stop_present && core.decided_stop.next_configuration_id > core.configuration_id);
}

Status check_storage_ceiling(const Engine& e) {
    if (e.storage_ceiling == 0) return ok();
    uint64_t used = e.journal->sealed_bytes + e.journal->active.end_offset;
    used = add_saturating(add_saturating(used, e.payloads.retained_bytes()), kWriteHeadroom);
    if (used >= e.storage_ceiling) return fail(Error::RecoveryRetentionExceeded);
    return ok();
}

Status admit_write(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    QV_TRY(check_storage_ceiling(e));
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    if (e.sealed() || core_sealed(*e.core)) return fail(Error::LogSealed);
    if (paxos_is_leader(*e.core) && !leader_caught_up(e)) return fail(Error::LeaderNotReady);
    if (!e.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    if (!e.sql.connection_open()) QV_TRY(open_write_connection(e.sql));
    if (e.in_flight.active) return fail(Error::WriteInFlight);
    if (e.live_open) return fail(Error::TransactionOpen);
    return ok();
}

Result<WriteOutcome> execute_write(Engine& e, bool enforce_contract, const WriteRequest& request,
                                   const SessionKey& session, CollectedRows* rows) {
    QV_TRY(admit_write(e));
    SqlState& sql = e.sql;
    sqlite3* connection = sql.write_connection.get();

    BatchId batch_id{};
    QV_TRY(platform::random_bytes(batch_id));
    QV_TRY(run_bookkeeping(sql, kBeginImmediate));
    uint32_t schema_cookie = 0;
    if (enforce_contract) {
        auto cookie = read_schema_cookie(connection, &sql.statements);
        if (!cookie) {
            (void)exec_sql(connection, "rollback");
            return fail(cookie.error());
        }
        schema_cookie = *cookie;
    }
    int64_t changes_before = sqlite3_total_changes64(connection);
    // The connection is shared: an earlier write (a remote pool's session
    // row, another client's insert) may have left the very rowid this one
    // inserts.
    InsertedRowid rowid(connection);
    sql.last_sql_error.clear();
    sql.capture_guard = enforce_contract ? kGuardActive : 0;

    Status ran;
    if (request.kind == WriteRequestKind::script) {
        ran = exec_sql(connection, request.script != nullptr ? request.script : "");
    } else if (request.kind == WriteRequestKind::script_without_parameters) {
        ran = exec_script_without_parameters(connection, request.script != nullptr ? request.script : "");
    } else {
        std::span<const SqlStatement> statements(request.statements, request.statement_count);
        ran = rows != nullptr ? exec_statements_collect(e, statements, *rows) : exec_statements(sql, statements);
    }
    const int64_t rowid_after = rowid.inserted();
    if (!ran) {
        save_sqlite_error(sql.last_sql_error, connection);
        sql.capture_guard = 0;
        (void)exec_sql(connection, "rollback");
        return fail(ran.error());
    }
    sql.capture_guard = 0;
    if (rows != nullptr && rowid_after != 0) {
        rows->last_insert_rowid = rowid_after;
        rows->rowid_changed = true;
    }
    if (enforce_contract) {
        if (Status st = check_capture_contract(connection, sql.page_size, &sql.wal_frames_committed, schema_cookie,
                                               &sql.statements);
            !st) {
            sql.last_sql_error.set("application SQL broke the capture contract", 0);
            (void)exec_sql(connection, "rollback");
            return fail(st.error());
        }
    }
    uint64_t changes = uint64_t(sqlite3_total_changes64(connection) - changes_before);
    auto outcome = commit_and_capture(e, batch_id, changes, session);
    // Harmless once the commit happened; undoes the bookkeeping otherwise.
    if (!outcome && sql.connection_open()) (void)exec_sql(sql.write_connection.get(), "rollback");
    return outcome;
}

Result<WriteOutcome> commit_and_capture(Engine& e, const BatchId& batch_id, uint64_t changes,
                                        const SessionKey& session) {
    if (session.present) QV_TRY(write_session_row(e.sql, session, changes));
    QV_TRY(write_batch_id(e.sql, batch_id));
    QV_TRY(run_bookkeeping(e.sql, kCommit));

    auto payload = capture_payload(e, changes, session);
    if (!payload) return abandon(e, payload.error());
    const std::vector<uint8_t>& bytes = *payload;

    platform::check_failpoint(platform::failpoint::kBeforePayloadSync);
    auto digest = e.payloads.store(bytes);
    if (!digest) {
        e.failed = true;
        return abandon(e, digest.error());
    }
    platform::check_failpoint(platform::failpoint::kAfterPayloadSync);

    WriteEntry entry;
    entry.database_id = e.database_id;
    entry.batch_id = batch_id;
    entry.base_slot = e.applied.last_write_slot;
    entry.payload_length = bytes.size();
    entry.range_count = 1;
    entry.page_count = uint32_t((bytes.size() - kPayloadFixedBytes) / (kPayloadDescriptorSize + e.sql.page_size));
    entry.base_chain = e.applied.chain_head;
    entry.payload_digest = *digest;
    entry.result_chain = chain_step(entry.base_chain, entry);

    if (core_sealed(*e.core)) return abandon(e, Error::LogSealed);
    auto slot = paxos_propose(*e.core, make_write_value(entry), *e.output);
    if (!slot) return abandon(e, slot.error());
    paxos_update_seal(*e.core, *e.output);
    e.in_flight = {batch_id, *slot, true};
    if (Status st = engine_pump(e); !st) return abandon(e, st.error());
    if (e.standalone && e.applied.applied_slot < *slot) return fail(Error::CommitIncomplete);
    e.last_write = {changes, *slot, false};
    return e.last_write;
}

}  // namespace qv
