/*
 * Implements numbered sessions on top of the engine's replicated write path. create_session reads
 * the meta counter and runs one script that stores the new id, advances write_seq and inserts the
 * session row. exec_idempotent first runs check_session_sequence, which reads that row and either
 * proceeds, replays a stored count or fails; only on proceed does it write under the session key.
 * Session creation and sequence checks first settle the engine, failing on a failed engine and
 * rebuilding a pending image.
 */
#include "engine/sql/sessions.h"

#include <new>
#include <optional>
#include <string>

#include "engine/image_checks.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/write_path.h"

namespace qv {

namespace {

constexpr const char* kSelectSession =
    "select next_sequence, last_sequence, last_changes from main.__qavel_sessions where id = ?1";

// The sticky states every session operation honours before it reads.
Status settle_engine(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    return ok();
}

// For id 7, the script sets session_counter to 7, adds 1 to write_seq and inserts row 7 expecting
// sequence 1. The row's activity slot is the write_seq just raised.
std::string session_script(uint64_t id) {
    std::string n = std::to_string(id);
    return "update main.__qavel_meta set value = " + n + " where key = 'session_counter';\n" +
           "update main.__qavel_meta set value = cast(value as integer) + 1\n"
           "  where key = 'write_seq';\n"
           "insert into main.__qavel_sessions(id, next_sequence, last_sequence,\n"
           "  last_changes, last_activity_slot) values (" +
           n +
           ", 1, null, null,\n"
           "  (select cast(value as integer) from main.__qavel_meta\n"
           "   where key = 'write_seq'));";
}

// With write_seq at 100 and retain 10, rows whose last_activity_slot is below 90 are deleted.
std::string expiry_script(uint64_t retain) {
    return "delete from main.__qavel_sessions where last_activity_slot <\n"
           "  (select cast(value as integer) from main.__qavel_meta\n"
           "   where key = 'write_seq') - " +
           std::to_string(retain) + ";";
}

Result<SequenceCheck> read_session_row(Engine& e, sqlite3* connection, uint64_t session_id, uint64_t sequence) {
    auto prepared = prepare_statement(connection, kSelectSession);
    if (!prepared) {
        save_sqlite_error(e.sql.last_sql_error, connection);
        return fail(prepared.error());
    }
    sqlite3_stmt* s = prepared->get();
    int rc = sqlite3_bind_int64(s, 1, int64_t(session_id));
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        save_sqlite_error(e.sql.last_sql_error, connection);
        return fail(sqlite_result(rc).error());
    }
    // No row for the id means the session was never created or has been expired.
    if (rc == SQLITE_DONE) return fail(Error::UnknownSession);

    // Sequences are compared as the unsigned numbers the caller sends.
    uint64_t next = uint64_t(sqlite3_column_int64(s, 0));
    // A null last_sequence reads as 0 through column_int64, so has_last keeps sequence 0 on a
    // fresh session from counting as a replay.
    bool has_last = sqlite3_column_type(s, 1) != SQLITE_NULL;
    uint64_t last = uint64_t(sqlite3_column_int64(s, 1));
    uint64_t last_changes = uint64_t(sqlite3_column_int64(s, 2));
    // The replay test comes before the range tests. With next 5 and last 4, sequence 4 replays, 3
    // is ResultExpired, 6 is SequenceGap and 5 proceeds.
    if (has_last && last == sequence) return SequenceCheck{SequenceVerdict::replay, last_changes};
    if (sequence < next) return fail(Error::ResultExpired);
    if (sequence > next) return fail(Error::SequenceGap);
    return SequenceCheck{};
}

}  // namespace

Result<int64_t> read_meta_int(Engine& e, std::string_view key) {
    QV_ASSIGN_OR_RETURN(std::optional<int64_t> value, read_meta_integer(e, key));
    // An absent row becomes MetaMissing, so callers get a plain integer.
    if (!value) return fail(Error::MetaMissing);
    return *value;
}

Result<uint64_t> create_session(Engine& e) {
    if (!e.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    QV_TRY(settle_engine(e));
    QV_ASSIGN_OR_RETURN(int64_t counter, read_meta_int(e, "session_counter"));
    // A counter no id can follow was not written by this engine.
    if (counter < 0 || counter == INT64_MAX) return fail(Error::MetaMissing);
    uint64_t id = uint64_t(counter) + 1;
    std::string script;
    // Building the script allocates, and an allocation failure becomes OutOfMemory instead of
    // escaping as an exception.
    try {
        script = session_script(id);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    QV_TRY(execute_write(e, false, WriteRequest::of_script(script.c_str()), SessionKey{}, nullptr));
    // The id is returned only after the write that records it has succeeded.
    return id;
}

Result<SequenceCheck> check_session_sequence(Engine& e, uint64_t session_id, uint64_t sequence) {
    QV_TRY(settle_engine(e));
    // Ids of 2^63 and above are refused before any read, since binding them as int64 would turn
    // them negative.
    if (session_id >= kFirstUnusableSessionId) return fail(Error::UnknownSession);
    QV_ASSIGN_OR_RETURN(std::optional<ImageConnection> image, connect_image(e));
    if (!image) return fail(Error::NoDatabaseImage);
    return read_session_row(e, image->connection, session_id, sequence);
}

Result<WriteOutcome> exec_idempotent(Engine& e, uint64_t session_id, uint64_t sequence, const char* script) {
    QV_ASSIGN_OR_RETURN(SequenceCheck check, check_session_sequence(e, session_id, sequence));
    // A replay reports the stored change count without writing anything.
    if (check.verdict == SequenceVerdict::replay) return WriteOutcome{check.stored_changes, 0, true};
    return execute_write(e, true, WriteRequest::of_script_without_parameters(script),
                         SessionKey{session_id, sequence, true}, nullptr);
}

Result<WriteOutcome> engine_expire_sessions(Engine& e, uint64_t retain) {
    std::string script;
    try {
        // Same allocation guard as in create_session.
        script = expiry_script(retain);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return execute_write(e, false, WriteRequest::of_script(script.c_str()), SessionKey{}, nullptr);
}

}  // namespace qv
