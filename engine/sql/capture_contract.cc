#include "engine/sql/capture_contract.h"

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/sqlite_connection.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/wal_frame_hook.h"

namespace qv {
namespace {

Status check_journal_mode(sqlite3* connection) {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_statement(connection, "pragma journal_mode"));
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
Status check_temp_names(sqlite3* connection) {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement,
                        prepare_statement(connection, "select name from temp.sqlite_master"));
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

}  // namespace

Status check_capture_contract(sqlite3* connection, uint32_t expected_page_size,
                              uint32_t* wal_frame_counter) {
    if (sqlite3_get_autocommit(connection) != 0) return fail(Error::CaptureContractViolated);
    if (install_wal_frame_hook(connection, wal_frame_counter) != wal_frame_counter) {
        return fail(Error::CaptureContractViolated);
    }
    QV_ASSIGN_OR_RETURN(uint32_t page_size, read_page_size(connection));
    if (page_size != expected_page_size) return fail(Error::CaptureContractViolated);
    QV_TRY(check_journal_mode(connection));
    return check_temp_names(connection);
}

}  // namespace qv
