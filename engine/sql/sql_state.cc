#include "engine/sql/sql_state.h"

#include "engine/sql/capture_authorizer.h"
#include "engine/sql/sqlite_result.h"
#include "engine/sql/wal_frame_hook.h"

namespace qv {
namespace {

// Checkpoints belong to maintenance, which knows what the log has decided.
constexpr const char* kWritePragmas[] = {
    "pragma page_size = 4096",
    "pragma journal_mode = wal",
    "pragma wal_autocheckpoint = 0",
    "pragma synchronous = normal",
    "pragma foreign_keys = on",
};

}  // namespace

Status SqlState::image_usable() const {
    if (image_owner_ && *image_owner_ != std::this_thread::get_id()) return fail(Error::WriteInFlight);
    return ok();
}

Result<sqlite3*> SqlState::write_connection() const {
    QV_TRY(image_usable());
    return connection_.get();
}

Result<OpenedConnection> SqlState::open_image_connection(uint64_t mmap, ConnectionAccess access) const {
    QV_TRY(image_usable());
    return open_sqlite_connection(database_path.c_str(), mmap, access);
}

Result<PreparedWriteConnection> set_up_write_connection(OpenedConnection opened) {
    PreparedWriteConnection prepared;
    prepared.opened = std::move(opened);
    sqlite3* connection = prepared.opened.connection.get();
    for (const char* pragma : kWritePragmas) QV_TRY(exec_sql(connection, pragma));
    // The plan of a statement does not depend on the values bound to it:
    // otherwise SQLite compiles a kept statement again after every binding
    // of a value it planned with (a LIMIT ?N does it), which would make
    // keeping it pointless. Set before anything is prepared, since changing
    // it expires every prepared statement of the connection.
    QV_TRY(sqlite_result(sqlite3_db_config(connection, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr)));
    QV_ASSIGN_OR_RETURN(prepared.page_size, read_page_size(connection));
    return prepared;
}

void adopt_write_connection(SqlState& sql, PreparedWriteConnection prepared) {
    sqlite3* connection = prepared.opened.connection.get();
    sql.effective_mmap_size = prepared.opened.mmap_size;
    sql.wal_frames_captured = 0;
    sql.wal_frames_committed = 0;
    install_wal_frame_hook(connection, &sql.wal_frames_committed);
    sql.page_size = prepared.page_size;
    sql.capture_guard = 0;
    install_capture_authorizer(connection, &sql.capture_guard);
    sql.statements.clear();
    sql.release_wal_file();
    sql.connection_ = std::move(prepared.opened.connection);
}

Status open_write_connection(SqlState& sql) {
    QV_ASSIGN_OR_RETURN(OpenedConnection opened, sql.open_image_connection(sql.mmap_size));
    QV_ASSIGN_OR_RETURN(PreparedWriteConnection prepared, set_up_write_connection(std::move(opened)));
    adopt_write_connection(sql, std::move(prepared));
    return ok();
}

Status ensure_write_connection(SqlState& sql, bool role_serves_writes) {
    if (!role_serves_writes) return fail(Error::RoleCannotWrite);
    if (sql.connection_open()) return ok();
    return open_write_connection(sql);
}

void close_write_connection(SqlState& sql, WalOnClose wal) {
    if (!sql.connection_open()) return;
    if (wal == WalOnClose::keep) {
        sqlite3_db_config(sql.connection_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    sql.statements.clear();
    sql.release_wal_file();
    sql.connection_.reset();
}

void save_sqlite_error(LastSqlError& error, sqlite3* connection) {
    error.set(sqlite3_errmsg(connection), sqlite3_extended_errcode(connection));
}

}  // namespace qv
