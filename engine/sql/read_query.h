// Read queries: one read-only statement run with the capture authorizer's
// guard on, its rows collected into a ValueTable under optional limits on
// rows, result bytes and virtual-machine steps.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/api/arena.h"
#include "engine/api/value_table.h"
#include "engine/sql/last_sql_error.h"
#include "engine/sql/read_query_connection.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/statement_cache.h"
#include "util/result.h"

namespace qv {

// 0 means no limit, for each.
struct QueryLimits {
    uint64_t max_rows = 0;
    uint64_t max_bytes = 0;   // column names plus cells: 8 per number, the bytes of a text or blob
    uint64_t max_steps = 0;   // virtual-machine instructions, enforced in blocks of 1000
};

inline constexpr int kStepBlock = 1000;

// SQLite progress handler over a uint64_t budget of blocks: interrupts when
// the budget is 0, else uses one block.
int step_budget_callback(void* budget);

// Prepares the first statement of `sql`; a text that prepares to nothing is
// SqliteMisuse. `rest`, when given, receives the text after that statement.
Result<SqliteStatement> prepare_first_statement(sqlite3* connection, std::string_view sql,
                                                std::string_view* rest = nullptr);

// Runs one read on an acquired connection (its guard set). The statement is
// taken from the connection's cache when it has one. The buffers come from
// `memory` and go with the table (or with the failure). An SQL failure saves
// the connection's message into `last_error` before the statement is reset.
Result<ValueTable> run_read_query(const ReadConnection& connection, LastSqlError& last_error, MemorySource& memory,
                                  std::string_view sql, std::span<const TypedValue> parameters,
                                  const QueryLimits& limits);

// The whole read on an engine's SQL side: the connection, the guard, the
// statement, and the cleanup on every path.
Result<ValueTable> execute_read_query(const ReadSource& source, MemorySource& memory, std::string_view sql,
                                      std::span<const TypedValue> parameters, const QueryLimits& limits);

}  // namespace qv
