#include "engine/maintenance/backup.h"

#include <functional>
#include <optional>
#include <string>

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

// Tells once that the copy's snapshot is fixed. The copy attaches its
// destination (which may read the main schema in a read transaction of its
// own, ended at once), then begins a transaction and the read of the main
// database it copies from: the first progress call that finds both open
// comes after the snapshot was taken and before anything was copied.
struct SnapshotWatch {
    sqlite3* connection;
    const std::function<void()>& fixed;
    bool told = false;

    void tell() {
        if (told) return;
        told = true;
        fixed();
    }
};

int watch_snapshot(void* arg) {
    auto* watch = static_cast<SnapshotWatch*>(arg);
    if (!watch->told && sqlite3_get_autocommit(watch->connection) == 0 &&
        sqlite3_txn_state(watch->connection, "main") != SQLITE_TXN_NONE)
        watch->tell();
    return 0;
}

bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (char c : text)
        if (!allowed(c)) return false;
    return true;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool decimal(char c) { return c >= '0' && c <= '9'; }

// The middle of `name` between `prefix` and ".db", or none.
std::optional<std::string_view> scratch_middle(std::string_view name, std::string_view prefix) {
    constexpr std::string_view kSuffix = ".db";
    if (!name.starts_with(prefix) || !name.ends_with(kSuffix) || name.size() < prefix.size() + kSuffix.size())
        return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
}

}  // namespace

bool is_backup_scratch_name(std::string_view name) {
    if (auto hex = scratch_middle(name, ".remote-backup-"))
        return !hex->empty() && hex->size() <= 16 && all_of(*hex, lower_hex);
    if (auto id = scratch_middle(name, ".content-hash-"))
        return !id->empty() && id->size() <= 10 && all_of(*id, decimal);
    return false;
}

Status vacuum_into_scratch(sqlite3* connection, std::string_view image_path, std::string_view name,
                           LastSqlError& error, const std::function<void()>& snapshot_fixed) {
    SnapshotWatch watch{connection, snapshot_fixed};
    error.clear();
    if (!is_backup_scratch_name(name)) {
        watch.tell();
        error.set("backup scratch name is not one of the node's", 0);
        return fail(Error::SqliteError);
    }
    const size_t slash = image_path.rfind('/');
    std::string destination(slash == std::string_view::npos ? std::string_view() : image_path.substr(0, slash + 1));
    destination.append(name);
    // Every step: the call that finds the snapshot fixed comes before the
    // first row is copied.
    sqlite3_progress_handler(connection, 1, watch_snapshot, &watch);
    Status copied = vacuum_into(connection, destination, error);
    sqlite3_progress_handler(connection, 0, nullptr, nullptr);
    watch.tell();
    return copied;
}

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
