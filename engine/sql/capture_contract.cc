#include "engine/sql/capture_contract.h"

#include <cstring>

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/sqlite_connection.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/wal_frame_hook.h"

namespace qv {
namespace {

// The checks' statements all read what holds when they run, so one kept
// from an earlier write answers for this one. They run with the guard clear.
// "pragma page_size" is never kept: SQLite writes the size into the
// statement when it compiles it.
Result<StatementRun> contract_statement(sqlite3* connection, StatementCache* cache, const char* text) {
    return cached_statement(cache, text, 0, [&] { return prepare_statement(connection, text); });
}

Status check_journal_mode(sqlite3* connection, StatementCache* cache) {
    QV_ASSIGN_OR_RETURN(StatementRun statement, contract_statement(connection, cache, "pragma journal_mode"));
    int rc = sqlite3_step(statement.get());
    QV_TRY(sqlite_result(rc));
    if (rc != SQLITE_ROW) return fail(Error::CaptureContractViolated);
    auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    if (mode == nullptr || sqlite3_column_bytes(statement.get(), 0) != 3 ||
        sqlite3_strnicmp(mode, "wal", 3) != 0) {
        return fail(Error::CaptureContractViolated);
    }
    return ok();
}

// The authorizer sees the table being renamed, not its new name, so a rename
// to a reserved name can only be caught afterwards.
Status check_temp_names(sqlite3* connection, StatementCache* cache) {
    QV_ASSIGN_OR_RETURN(StatementRun statement,
                        contract_statement(connection, cache, "select name from temp.sqlite_master"));
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        int length = sqlite3_column_bytes(statement.get(), 0);
        if (name != nullptr && is_reserved_name(name, size_t(length))) {
            return fail(Error::CaptureContractViolated);
        }
    }
    return sqlite_result(rc);
}

// The engine's own tables; an index on one of them is the engine's too.
constexpr const char* kEngineTables[] = {"__qavel_meta", "__qavel_sessions"};

bool is_engine_table(const char* name) {
    for (const char* table : kEngineTables) {
        if (name != nullptr && std::strcmp(name, table) == 0) return true;
    }
    return false;
}

const char* text_column(sqlite3_stmt* statement, int column) {
    return reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
}

// The authorizer sees a renamed table's old name only, so a user table
// renamed into the reserved prefix shows up here, after the fact. The
// engine's tables exist from the first write on, so no user table can take
// one of their names.
Status check_main_names(sqlite3* connection, StatementCache* cache) {
    QV_ASSIGN_OR_RETURN(
        StatementRun statement,
        contract_statement(connection, cache, "select type, name, tbl_name from main.sqlite_master"));
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const char* name = text_column(statement.get(), 1);
        int length = sqlite3_column_bytes(statement.get(), 1);
        if (name == nullptr || !is_reserved_name(name, size_t(length))) continue;
        const char* type = text_column(statement.get(), 0);
        bool table = type != nullptr && std::strcmp(type, "table") == 0;
        bool index = type != nullptr && std::strcmp(type, "index") == 0;
        bool engine_owned =
            (table && is_engine_table(name)) || (index && is_engine_table(text_column(statement.get(), 2)));
        if (!engine_owned) return fail(Error::CaptureContractViolated);
    }
    return sqlite_result(rc);
}

}  // namespace

Result<uint32_t> read_schema_cookie(sqlite3* connection, StatementCache* cache) {
    QV_ASSIGN_OR_RETURN(StatementRun statement, contract_statement(connection, cache, "pragma main.schema_version"));
    int rc = sqlite3_step(statement.get());
    QV_TRY(sqlite_result(rc));
    if (rc != SQLITE_ROW) return fail(Error::SqliteError);
    return static_cast<uint32_t>(sqlite3_column_int64(statement.get(), 0));
}

Status check_capture_contract(sqlite3* connection, uint32_t expected_page_size,
                              uint32_t* wal_frame_counter, uint32_t schema_cookie_at_begin, StatementCache* cache) {
    if (sqlite3_get_autocommit(connection) != 0) return fail(Error::CaptureContractViolated);
    if (install_wal_frame_hook(connection, wal_frame_counter) != wal_frame_counter) {
        return fail(Error::CaptureContractViolated);
    }
    QV_ASSIGN_OR_RETURN(uint32_t page_size, read_page_size(connection));
    if (page_size != expected_page_size) return fail(Error::CaptureContractViolated);
    QV_TRY(check_journal_mode(connection, cache));
    QV_TRY(check_temp_names(connection, cache));
    // Only a write that changed the schema pays for reading it.
    QV_ASSIGN_OR_RETURN(uint32_t schema_cookie, read_schema_cookie(connection, cache));
    if (schema_cookie == schema_cookie_at_begin) return ok();
    return check_main_names(connection, cache);
}

}  // namespace qv
