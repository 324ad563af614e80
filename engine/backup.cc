#include "engine/backup.h"

#include <optional>

#include "engine/image_checks.h"
#include "engine/sql/sqlite_statement.h"
#include "platform/fs.h"

namespace qv {

namespace {

Status run_vacuum_into(sqlite3* connection, std::string_view destination) {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_statement(connection, "vacuum into ?1"));
    QV_TRY(sqlite_result(
        sqlite3_bind_text(statement.get(), 1, destination.data(), int(destination.size()), SQLITE_TRANSIENT)));
    return sqlite_result(sqlite3_step(statement.get()));
}

// The SQL engine's own message outlives a temporary connection.
Status vacuum_into(sqlite3* connection, std::string_view destination, LastSqlError& error) {
    Status st = run_vacuum_into(connection, destination);
    if (!st) save_sqlite_error(error, connection);
    return st;
}

}  // namespace

Status engine_backup(Engine& e, std::string_view destination) {
    if (e.failed) return fail(Error::StorageFailed);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    LastSqlError& error = e.sql.last_sql_error;
    error.clear();
    // SQLite reads the text only up to a NUL, an empty name as a temporary
    // file deleted at once and ":memory:" as a database in memory: each would
    // report a backup that was never written where asked.
    if (destination.empty() || destination == ":memory:" || destination.find('\0') != std::string_view::npos ||
        destination.size() > size_t(INT32_MAX)) {
        error.set("backup destination must be a non-empty path", 0);
        return fail(Error::SqliteError);
    }
    // A copy among the engine's own files could be taken for one of them, or
    // removed with them. A place the check cannot reach (a missing folder,
    // say) is left to SQLite, which cannot write there either.
    if (auto inside = platform::lands_within(destination, e.data_dir.root()); inside && *inside) {
        error.set("backup destination is inside the data directory", 0);
        return fail(Error::SqliteError);
    }
    QV_ASSIGN_OR_RETURN(std::optional<ImageConnection> image, connect_image(e));
    if (!image) return fail(Error::NoDatabaseImage);
    return vacuum_into(image->connection, destination, error);
}

}  // namespace qv
