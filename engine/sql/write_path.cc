#include "engine/sql/write_path.h"

#include <expected>
#include <optional>
#include <vector>

#include "engine/engine_pump.h"
#include "engine/image_checks.h"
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
    QV_ASSIGN_OR_RETURN(sqlite3* connection, sql.write_connection());
    return cached_statement(&sql.statements, text, 0, [&] { return prepare_statement(connection, text); });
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

// A write whose statements ran, committed into the WAL and stored its
// payload, all possibly outside the node mutex; proposed once it is back.
struct BuiltWrite {
    BatchId batch_id{};
    uint64_t changes = 0;
    uint64_t payload_length = 0;
    Digest digest{};
    // The search feature level the write leaves, when it could be read.
    std::optional<int64_t> search_feature_level;
};

// Why a write failed before its proposal. From the commit on the image holds
// a transaction the log may never decide.
struct BuildFailure {
    Error error = Error::None;
    bool committed = false;
    bool storage_failed = false;
};

using Built = std::expected<BuiltWrite, BuildFailure>;

std::unexpected<BuildFailure> build_failure(Error error, bool committed, bool storage_failed = false) {
    return std::unexpected(BuildFailure{error, committed, storage_failed});
}

// Every failure from the commit on sends the next call through a rebuild.
Result<WriteOutcome> abandon(Engine& e, Error error) {
    e.in_flight = {};
    e.write_executing = false;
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
    // Another write holds the write connection outside the node mutex.
    if (e.write_executing) return fail(Error::WriteInFlight);
    QV_TRY(check_storage_ceiling(e));
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    if (e.sealed() || core_sealed(*e.core)) return fail(Error::LogSealed);
    if (paxos_is_leader(*e.core) && !leader_caught_up(e)) return fail(Error::LeaderNotReady);
    if (!e.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    if (!e.sql.connection_open()) {
        // A caller that lets its lock go while the write runs (a node) opens
        // the connection beforehand, without that lock; here it would be
        // opened under it. Closed since (a rebuild): the client retries.
        if (e.write_hooks.release) return fail(Error::WriteInFlight);
        QV_TRY(open_write_connection(e.sql));
    }
    // Refused while an image job owns it.
    QV_TRY(e.sql.write_connection());
    if (e.in_flight.active) return fail(Error::WriteInFlight);
    if (e.live_open) return fail(Error::TransactionOpen);
    return ok();
}

namespace {

// Bookkeeping rows, commit, capture and store. A failure before the commit
// rolls back here, with the write connection still the write's own.
Built commit_and_build(Engine& e, const BatchId& batch_id, uint64_t changes, const SessionKey& session) {
    SqlState& sql = e.sql;
    Status booked = session.present ? write_session_row(sql, session, changes) : ok();
    if (booked) booked = write_batch_id(sql, batch_id);
    if (booked) booked = run_bookkeeping(sql, kCommit);
    if (!booked) {
        // Harmless once the commit happened; undoes the bookkeeping otherwise.
        if (Result<sqlite3*> connection = sql.write_connection(); connection && *connection)
            (void)exec_sql(*connection, "rollback");
        return build_failure(booked.error(), false);
    }
    // Read here, on the write's own connection, so that status knows the
    // level once the write is applied without opening one.
    std::optional<int64_t> level;
    if (Result<sqlite3*> connection = sql.write_connection(); connection && *connection) {
        if (Result<int64_t> read = read_search_feature_level(*connection, &sql.statements); read) level = *read;
    }

    auto payload = capture_payload(e, changes, session);
    if (!payload) return build_failure(payload.error(), true);
    const std::vector<uint8_t>& bytes = *payload;
    auto digest = PayloadStore::name_of(bytes);
    if (!digest) return build_failure(digest.error(), true, true);
    // The peers store it while this node does: the proposal still waits for
    // our own copy, and a peer accepts only once it holds one durably.
    if (e.write_hooks.payload_built) e.write_hooks.payload_built(*digest, bytes);

    platform::check_failpoint(platform::failpoint::kBeforePayloadSync);
    if (Status stored = e.payloads.store_named(*digest, bytes); !stored)
        return build_failure(stored.error(), true, true);
    platform::check_failpoint(platform::failpoint::kAfterPayloadSync);
    return BuiltWrite{batch_id, changes, bytes.size(), *digest, level};
}

// Why a built write may not be proposed now, or None.
Error proposal_blocker(const Engine& e, const Ballot& admitted_ballot) {
    if (e.failed) return Error::StorageFailed;
    if (e.sealed() || core_sealed(*e.core)) return Error::LogSealed;
    if (!paxos_is_leader(*e.core)) return Error::NotLeader;
    // A new term may have inherited writes this image lacks, and a write
    // applied meanwhile left the image for a rebuild: the base is stale.
    if (e.core->ballot != admitted_ballot || e.needs_rebuild) return Error::LeaderNotReady;
    return Error::None;
}

// Under the caller's lock again: proposes the built write, or settles its
// failure. Either way the write no longer executes when this returns.
Result<WriteOutcome> propose_built(Engine& e, const Built& built, const Ballot& admitted_ballot) {
    if (!built) {
        if (built.error().storage_failed) e.failed = true;
        if (built.error().committed) return abandon(e, built.error().error);
        e.write_executing = false;
        return fail(built.error().error);
    }
    // A write's base is the last write applied, so it may take a slot only
    // once every slot below that one is decided and applied: otherwise a
    // later leader could decide another write below it, and the chain would
    // skip that write on every member. Values proposed while the write ran
    // (the pump's trim, a pin) are waited for, within the caller's budget.
    for (;;) {
        if (Error stale = proposal_blocker(e, admitted_ballot); stale != Error::None) return abandon(e, stale);
        if (leader_caught_up(e)) break;
        if (!e.write_hooks.await_caught_up || !e.write_hooks.await_caught_up())
            return abandon(e, Error::LeaderNotReady);
    }

    WriteEntry entry;
    entry.database_id = e.database_id;
    entry.batch_id = built->batch_id;
    entry.base_slot = e.applied.last_write_slot;
    entry.payload_length = built->payload_length;
    entry.range_count = 1;
    entry.page_count =
        uint32_t((built->payload_length - kPayloadFixedBytes) / (kPayloadDescriptorSize + e.sql.page_size));
    entry.base_chain = e.applied.chain_head;
    entry.payload_digest = built->digest;
    entry.result_chain = chain_step(entry.base_chain, entry);

    auto slot = paxos_propose(*e.core, make_write_value(entry), *e.output);
    if (!slot) return abandon(e, slot.error());
    paxos_update_seal(*e.core, *e.output);
    e.in_flight = {built->batch_id, *slot, true};
    // Every write below this one is applied: the level the last of them
    // left, when it was ours, becomes the image's before its record goes.
    (void)known_search_feature_level(e);
    e.sql.search_feature_proposed = {};
    if (built->search_feature_level) e.sql.search_feature_proposed = {built->batch_id, *built->search_feature_level, true};
    e.write_executing = false;
    if (Status st = engine_pump(e); !st) return abandon(e, st.error());
    if (e.standalone && e.applied.applied_slot < *slot) return fail(Error::CommitIncomplete);
    e.last_write = {built->changes, *slot, false};
    return e.last_write;
}

// Runs the request's statements and builds the write; rolls back whatever it
// leaves uncommitted.
Built run_and_build(Engine& e, bool enforce_contract, const WriteRequest& request, const SessionKey& session,
                    CollectedRows* rows, const BatchId& batch_id) {
    SqlState& sql = e.sql;
    Result<sqlite3*> write_connection = sql.write_connection();
    if (!write_connection) return build_failure(write_connection.error(), false);
    sqlite3* connection = *write_connection;
    if (Status begun = run_bookkeeping(sql, kBeginImmediate); !begun) return build_failure(begun.error(), false);
    uint32_t schema_cookie = 0;
    if (enforce_contract) {
        auto cookie = read_schema_cookie(connection, &sql.statements);
        if (!cookie) {
            (void)exec_sql(connection, "rollback");
            return build_failure(cookie.error(), false);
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
        return build_failure(ran.error(), false);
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
            return build_failure(st.error(), false);
        }
    }
    uint64_t changes = uint64_t(sqlite3_total_changes64(connection) - changes_before);
    return commit_and_build(e, batch_id, changes, session);
}

}  // namespace

Result<WriteOutcome> execute_write(Engine& e, bool enforce_contract, const WriteRequest& request,
                                   const SessionKey& session, CollectedRows* rows) {
    QV_TRY(admit_write(e));
    BatchId batch_id{};
    QV_TRY(platform::random_bytes(batch_id));
    const Ballot admitted_ballot = e.core->ballot;
    e.write_executing = true;
    if (e.write_hooks.release) e.write_hooks.release();
    const Built built = run_and_build(e, enforce_contract, request, session, rows, batch_id);
    if (e.write_hooks.retake) e.write_hooks.retake();
    return propose_built(e, built, admitted_ballot);
}

Result<WriteOutcome> commit_and_capture(Engine& e, const BatchId& batch_id, uint64_t changes,
                                        const SessionKey& session) {
    const Ballot admitted_ballot = e.core->ballot;
    return propose_built(e, commit_and_build(e, batch_id, changes, session), admitted_ballot);
}

}  // namespace qv
