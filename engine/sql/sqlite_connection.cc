#include "engine/sql/sqlite_connection.h"

#include <string>

#include "engine/sql/sql_functions.h"
#include "engine/sql/sqlite_result.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/vec_extension.h"

namespace qv {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

int access_flags(ConnectionAccess access) {
    // Read-only access leaves out SQLITE_OPEN_CREATE, so opening a path that does not exist fails
    // instead of creating an empty database.
    return access == ConnectionAccess::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
}

Result<int64_t> apply_mmap_size(sqlite3* connection, uint64_t mmap_size) {
    std::string set = "pragma mmap_size = " + std::to_string(mmap_size);
    QV_TRY(exec_sql(connection, set.c_str()));
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_statement(connection, "pragma mmap_size"));
    int rc = sqlite3_step(statement.get());
    QV_TRY(sqlite_result(rc));
    return rc == SQLITE_ROW ? sqlite3_column_int64(statement.get(), 0) : 0;
}

}  // namespace

Result<OpenedConnection> open_sqlite_connection(const char* path, uint64_t mmap_size, ConnectionAccess access) {
    // This check comes first so that an oversized request opens nothing: 2^30 passes, while 2^30 +
    // 1 is SqliteMisuse.
    if (mmap_size > kMaxMmapSize) return fail(Error::SqliteMisuse);
    // sqlite-vec joins each connection as SQLite opens it; without it no
    // connection is opened at all.
    if (!register_vec_extension()) return fail(Error::SqliteError);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, kOpenFlags | access_flags(access), nullptr);
    SqliteConnection connection(raw);
    if (rc != SQLITE_OK || !connection) return fail(Error::SqliteError);
    QV_TRY(register_sql_functions(connection.get()));
    // Any failure from here on returns early, and the SqliteConnection destructor closes the
    // handle.
    QV_ASSIGN_OR_RETURN(int64_t read_back, apply_mmap_size(connection.get(), mmap_size));
    return OpenedConnection{std::move(connection), read_back};
}

Status exec_sql(sqlite3* connection, const char* sql) {
    return sqlite_result(sqlite3_exec(connection, sql, nullptr, nullptr, nullptr));
}

Result<uint32_t> read_page_size(sqlite3* connection) {
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_statement(connection, "pragma page_size"));
    int rc = sqlite3_step(statement.get());
    QV_TRY(sqlite_result(rc));
    // sqlite_result treats DONE as success, so a step that yields no row has to be refused here.
    if (rc != SQLITE_ROW) return fail(Error::SqliteError);
    return static_cast<uint32_t>(sqlite3_column_int64(statement.get(), 0));
}

}  // namespace qv
