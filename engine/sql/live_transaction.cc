#include "engine/sql/live_transaction.h"

#include <algorithm>
#include <new>
#include <string>

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/capture_contract.h"
#include "platform/random.h"

namespace qv {

namespace {

int64_t total_changes(sqlite3* connection) { return sqlite3_total_changes64(connection); }

// What a commit now would keep: the changes since begin, less those that
// rollbacks to savepoints undid.
int64_t kept_changes(const Engine& e, sqlite3* connection) { return total_changes(connection) - e.live_start_changes; }

void end_live(Engine& e) {
    e.live_open = false;
    e.live_savepoints.clear();
}

// The write connection the open transaction runs on.
Result<sqlite3*> check_live(Engine& e) {
    // Whatever closed the write connection took the transaction with it.
    if (e.live_open && !e.sql.connection_open()) end_live(e);
    if (!e.live_open) return fail(Error::NoTransaction);
    if (e.failed) return fail(Error::StorageFailed);
    return e.sql.write_connection();
}

// The newest open savepoint of that index, as SQLite resolves the name.
std::vector<LiveSavepoint>::iterator find_savepoint(Engine& e, uint32_t index) {
    auto found = std::find_if(e.live_savepoints.rbegin(), e.live_savepoints.rend(),
                              [index](const LiveSavepoint& s) { return s.index == index; });
    return found == e.live_savepoints.rend() ? e.live_savepoints.end() : std::prev(found.base());
}

Status run_savepoint_sql(Engine& e, sqlite3* connection, const char* verb, uint32_t index) {
    std::string sql = std::string(verb) + " qv_sp_" + std::to_string(index);
    Status st = exec_sql(connection, sql.c_str());
    if (!st) save_sqlite_error(e.sql.last_sql_error, connection);
    return st;
}

}  // namespace

Status live_begin(Engine& e) {
    if (!e.standalone) return fail(Error::ClusterTransactionUnsupported);
    if (!e.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    if (e.live_open) return fail(Error::TransactionOpen);
    if (e.failed) return fail(Error::StorageFailed);
    // A live transaction ends as a write, so it must have the room one needs.
    // A write outside the node mutex holds the write connection.
    if (e.write_executing) return fail(Error::WriteInFlight);
    QV_TRY(check_storage_ceiling(e));
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    if (e.sealed() || core_sealed(*e.core)) return fail(Error::LogSealed);
    QV_TRY(ensure_write_connection(e.sql, e.capabilities.serves_writes));
    QV_ASSIGN_OR_RETURN(sqlite3* connection, e.sql.write_connection());
    if (e.in_flight.active) return fail(Error::WriteInFlight);

    QV_TRY(platform::random_bytes(e.live_batch_id));
    e.sql.last_sql_error.clear();
    if (Status st = exec_sql(connection, "begin immediate"); !st) {
        save_sqlite_error(e.sql.last_sql_error, connection);
        return st;
    }
    auto schema_cookie = read_schema_cookie(connection, &e.sql.statements);
    if (!schema_cookie) {
        (void)exec_sql(connection, "rollback");
        return fail(schema_cookie.error());
    }
    e.live_schema_cookie = *schema_cookie;
    e.live_start_changes = total_changes(connection);
    e.live_savepoints.clear();
    e.live_open = true;
    return ok();
}

Result<LiveExecOutcome> live_exec(Engine& e, const SqlStatement& statement, CollectedRows& rows) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, check_live(e));
    int64_t changes_before = sqlite3_total_changes64(connection);
    // A savepoint rolled back hands the same rowid out again.
    InsertedRowid rowid(connection);
    e.sql.last_sql_error.clear();
    e.sql.capture_guard = kGuardActive;
    Status ran = exec_statements_collect(e, std::span(&statement, 1), rows);
    e.sql.capture_guard = 0;
    const int64_t rowid_after = rowid.inserted();
    if (!ran) {
        save_sqlite_error(e.sql.last_sql_error, connection);
        // SQLite ended the whole transaction (RAISE(ROLLBACK), a full disk):
        // there is nothing left to commit.
        if (sqlite3_get_autocommit(connection) != 0) end_live(e);
        rows.clear();
        return fail(ran.error());
    }
    LiveExecOutcome out;
    out.changes = uint64_t(sqlite3_total_changes64(connection) - changes_before);
    if (rowid_after != 0) {
        out.last_insert_rowid = rowid_after;
        out.rowid_changed = true;
        rows.last_insert_rowid = rowid_after;
        rows.rowid_changed = true;
    }
    return out;
}

Status live_savepoint(Engine& e, uint32_t index) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, check_live(e));
    try {
        e.live_savepoints.reserve(e.live_savepoints.size() + 1);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    QV_TRY(run_savepoint_sql(e, connection, "savepoint", index));
    e.live_savepoints.push_back({index, kept_changes(e, connection)});
    return ok();
}

Status live_release_savepoint(Engine& e, uint32_t index) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, check_live(e));
    QV_TRY(run_savepoint_sql(e, connection, "release", index));
    // Releasing a savepoint also releases every one set after it; their
    // changes now belong to the enclosing level and stay counted.
    auto found = find_savepoint(e, index);
    e.live_savepoints.erase(found, e.live_savepoints.end());
    return ok();
}

Status live_rollback_to_savepoint(Engine& e, uint32_t index) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, check_live(e));
    QV_TRY(run_savepoint_sql(e, connection, "rollback to", index));
    // SQLite's counter never goes back, so the starting point moves instead.
    // The savepoint stays open; the ones set after it are gone.
    auto found = find_savepoint(e, index);
    if (found == e.live_savepoints.end()) return ok();
    e.live_start_changes = total_changes(connection) - found->kept_changes;
    e.live_savepoints.erase(std::next(found), e.live_savepoints.end());
    return ok();
}

Result<WriteOutcome> live_commit(Engine& e) {
    QV_ASSIGN_OR_RETURN(sqlite3* connection, check_live(e));
    if (core_sealed(*e.core)) return fail(Error::LogSealed);
    uint64_t changes = uint64_t(kept_changes(e, connection));
    end_live(e);
    if (Status st = check_capture_contract(connection, e.sql.page_size, &e.sql.wal_frames_committed,
                                          e.live_schema_cookie, &e.sql.statements);
        !st) {
        e.sql.last_sql_error.set("application SQL broke the capture contract", 0);
        (void)exec_sql(connection, "rollback");
        return fail(st.error());
    }
    auto outcome = commit_and_capture(e, e.live_batch_id, changes, SessionKey{});
    // Harmless once the commit happened; ends the transaction otherwise.
    if (Result<sqlite3*> now = e.sql.write_connection(); !outcome && now && *now) (void)exec_sql(*now, "rollback");
    return outcome;
}

Status live_rollback(Engine& e) {
    if (e.live_open && !e.sql.connection_open()) end_live(e);
    if (!e.live_open) return fail(Error::NoTransaction);
    QV_ASSIGN_OR_RETURN(sqlite3* connection, e.sql.write_connection());
    end_live(e);
    if (Status st = exec_sql(connection, "rollback"); !st) {
        save_sqlite_error(e.sql.last_sql_error, connection);
        e.needs_rebuild = true;
        return st;
    }
    return ok();
}

}  // namespace qv
