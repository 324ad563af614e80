// An owned prepared statement, finalized on every path.
#pragma once

#include <sqlite3.h>

#include <memory>

#include "engine/sql/sqlite_result.h"
#include "util/result.h"

namespace qv {

struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;

// Prepares the first statement of `sql`; a text that prepares to nothing
// (empty, or only a comment) is SqliteMisuse.
inline Result<SqliteStatement> prepare_statement(sqlite3* connection, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(connection, sql, -1, &raw, nullptr);
    SqliteStatement statement(raw);
    QV_TRY(sqlite_result(rc));
    if (!statement) return fail(Error::SqliteMisuse);
    return statement;
}

}  // namespace qv
