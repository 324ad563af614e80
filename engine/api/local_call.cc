/*
 * Shared helpers for the local native calls: they put failures into the handle and deliver a
 * write's outcome and returned rows to the caller. report_engine_error takes SQLite messages from
 * the engine's saved error or its write connection. report_input_error stores only the error's
 * name. hand_out_returning moves the collected rows' arena into a ValueTable and wraps it as a
 * CResultSet. fill_exec_result writes the caller's outcome record.
 */
#include "engine/api/local_call.h"

#include "engine/api/handle_error.h"

namespace qv {

StatusCode report_engine_error(NativeHandle& handle, Error error) {
    Engine& engine = local_engine(handle);
    const SqlState& sql = engine.sql;
    // write_connection() is empty once the connection is closed; value_or(nullptr) then leaves
    // only the saved error as a message source.
    return set_handle_error(handle, error, {&sql.last_sql_error, sql.write_connection().value_or(nullptr)});
}

StatusCode report_input_error(NativeHandle& handle, Error error, ErrorCategory category) {
    // Unlike engine errors, the category is the caller's choice: None for batch queueing, Misuse
    // for parameter conversion.
    store_handle_error(handle, category, error_name(error));
    return StatusCode::Misuse;
}

namespace {

// The collected rows in the shape of a query's table, in the same arena.
Result<ValueTable> rows_as_table(CollectedRows& rows) {
    // The arena moves first, so the column names and cells that already live in it now belong to
    // the table.
    ValueTable table{.arena = std::move(rows.arena)};
    table.column_count = rows.columns.size();
    table.row_count = rows.rows.size();
    table.column_names = table.arena.allocate_array<TextSpan>(table.column_count);
    table.rows = table.arena.allocate_array<ValueRow>(table.row_count);
    // Zero columns or zero rows still give non-null arrays, since the arena gives every zero-size
    // buffer its own address.
    if (table.column_names == nullptr || table.rows == nullptr) return fail(Error::OutOfMemory);
    for (uint64_t c = 0; c < table.column_count; c++) {
        table.column_names[c] = {rows.columns[c].data, rows.columns[c].length};
    }
    // The cells were allocated as mutable arrays in this arena.
    for (uint64_t r = 0; r < table.row_count; r++) {
        table.rows[r] = {const_cast<TypedValue*>(rows.rows[r].cells), rows.rows[r].cell_count};
    }
    return table;
}

}  // namespace

StatusCode hand_out_returning(CollectedRows& rows, CResultSet** returning) {
    // The rows are cleared on every path, so nothing they hold outlives the call.
    if (returning == nullptr || !rows.has_rows) {
        rows.clear();
        return StatusCode::Ok;
    }
    auto table = rows_as_table(rows);
    rows.clear();
    if (!table) return StatusCode::Failure;
    auto set = make_c_result_set(std::move(*table));
    if (!set) return StatusCode::Failure;
    *returning = *set;
    return StatusCode::Ok;
}

void fill_exec_result(CExecResult* out, uint64_t changes, bool rowid_changed, int64_t last_insert_rowid) {
    if (out == nullptr) return;
    out->changes = changes;
    // The flag and the rowid move together, as 1 with the value or 0 with 0; replayed is always 0
    // on this path.
    out->last_insert_rowid = rowid_changed ? last_insert_rowid : 0;
    out->has_rowid = rowid_changed ? 1 : 0;
    out->replayed = 0;
}

}  // namespace qv
