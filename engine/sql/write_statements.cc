// Running a write request's statements one by one, binding parameters and
// optionally keeping the rows they return.
#include <cstring>

#include "engine/sql/sqlite_result.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/sql/statement_cache.h"
#include "engine/sql/write_path.h"

namespace qv {

namespace {

// Rejects text over kMaxStatementLength before the connection is touched. The text,
// `capture_guard` and the preparation lambda go to cached_statement, and the parameters are then
// bound to the statement it returns.
Result<StatementRun> prepare_one(SqlState& sql, const SqlStatement& s) {
    if (s.length > kMaxStatementLength) return fail(Error::ValueTooLarge);
    // A null `sql` pointer gives an empty view, whatever `length` says.
    const std::string_view text = s.sql != nullptr ? std::string_view(s.sql, s.length) : std::string_view();
    QV_ASSIGN_OR_RETURN(sqlite3* connection, sql.write_connection());
    auto prepare = [&]() -> Result<SqliteStatement> {
        sqlite3_stmt* raw = nullptr;
        // A null pointer is passed as an empty string. The length was already bounded above before
        // it is narrowed to int here.
        int rc = sqlite3_prepare_v2(connection, s.sql != nullptr ? s.sql : "", int(s.length), &raw, nullptr);
        // `raw` is wrapped before `rc` is checked, so SqliteStatement holds any handle on every
        // path out of the lambda.
        SqliteStatement statement(raw);
        QV_TRY(sqlite_result(rc));
        // sqlite3_prepare_v2 returns SQLITE_OK with a null statement for text that is empty or
        // holds only white space or comments. That case is reported as SqliteMisuse.
        if (!statement) return fail(Error::SqliteMisuse);
        return statement;
    };
    QV_ASSIGN_OR_RETURN(StatementRun statement, cached_statement(&sql.statements, text, sql.capture_guard, prepare));
    // bind_values fails with ParameterCountMismatch unless the number of parameters is exactly
    // `param_count`.
    QV_TRY(bind_values(statement.get(), {s.params, s.param_count}));
    return statement;
}

// Steps until SQLITE_DONE and discards any rows. The first code other than SQLITE_ROW or
// SQLITE_DONE is mapped through sqlite_result and returned.
Status step_to_end(sqlite3_stmt* statement) {
    for (;;) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_DONE) return ok();
        if (rc != SQLITE_ROW) return sqlite_result(rc);
    }
}

// Integer and float cells are taken as values. Text and blob bytes are copied into `arena`,
// because SQLite's column pointers stay valid only until the statement is stepped again or reset.
// NULL, and any other type, gives a null value.
Result<TypedValue> read_cell(Arena& arena, sqlite3_stmt* statement, int column) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            return TypedValue::of_integer(sqlite3_column_int64(statement, column));
        case SQLITE_FLOAT:
            return TypedValue::of_real(sqlite3_column_double(statement, column));
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            bool text = sqlite3_column_type(statement, column) == SQLITE_TEXT;
            const void* data = text ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                    : sqlite3_column_blob(statement, column);
            size_t n = size_t(sqlite3_column_bytes(statement, column));
            // A null pointer is normal for an empty value. It counts as a failure only when the
            // connection's last error code is SQLITE_NOMEM.
            if (data == nullptr && sqlite3_errcode(sqlite3_db_handle(statement)) == SQLITE_NOMEM) {
                return fail(Error::OutOfMemory);
            }
            // An empty text or blob is stored as a null pointer with length 0, without touching
            // the arena.
            const char* copy = n == 0 ? nullptr : arena.copy({static_cast<const char*>(data), n}, false);
            if (n != 0 && copy == nullptr) return fail(Error::OutOfMemory);
            return text ? TypedValue::of_text(copy, n) : TypedValue::of_blob(copy, n);
        }
        default:
            return TypedValue::null();
    }
}

// Appends, rather than replaces, one arena copy per result column. A null name is stored as an
// empty string. Callers clear `rows` first so that names do not pile up.
Status take_column_names(sqlite3_stmt* statement, CollectedRows& rows) {
    for (int c = 0; c < sqlite3_column_count(statement); c++) {
        const char* name = sqlite3_column_name(statement, c);
        std::string_view view = name != nullptr ? std::string_view(name) : std::string_view();
        const char* copy = rows.arena.copy(view, true);
        if (copy == nullptr) return fail(Error::OutOfMemory);
        rows.columns.push_back({copy, view.size()});
    }
    return ok();
}

// Replaces what `rows` kept with this statement's names and rows.
Status collect(sqlite3_stmt* statement, CollectedRows& rows) {
    // Anything kept from an earlier statement, including its arena, is dropped before this
    // statement runs.
    rows.clear();
    int columns = sqlite3_column_count(statement);
    try {
        QV_TRY(take_column_names(statement, rows));
        // The reprepare counter is recorded before the first step so that a recompile during a
        // step can be noticed.
        const int compiled = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0);
        for (;;) {
            int rc = sqlite3_step(statement);
            // A kept statement is compiled again at its first step after a
            // schema change; a RETURNING * may then name other columns.
            if (rows.rows.empty() && sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_REPREPARE, 0) != compiled) {
                rows.clear();
                QV_TRY(take_column_names(statement, rows));
                columns = sqlite3_column_count(statement);
            }
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return sqlite_result(rc);
            // Each row gets its own arena array with `columns` cells. The array and the copied
            // text and blob bytes live until `rows.clear()` releases the arena.
            TypedValue* cells = rows.arena.allocate_array<TypedValue>(size_t(columns));
            if (cells == nullptr) return fail(Error::OutOfMemory);
            for (int c = 0; c < columns; c++) {
                QV_ASSIGN_OR_RETURN(cells[c], read_cell(rows.arena, statement, c));
            }
            rows.rows.push_back({cells, uint64_t(columns)});
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // `has_rows` is set even when no row came back, marking that a row-returning statement
    // finished.
    rows.has_rows = true;
    return ok();
}

}  // namespace

// The vectors are emptied before the arena is released, because their entries point into the
// arena.
void CollectedRows::clear() {
    columns.clear();
    rows.clear();
    arena.release();
    has_rows = false;
}

// The number of values must equal the statement's parameter count exactly. Value i binds to SQLite
// index i+1, so two values fill ?1 and ?2. SQLITE_STATIC means SQLite does not copy the text or
// blob bytes, so they must stay valid while the statement uses them.
Status bind_values(sqlite3_stmt* statement, std::span<const TypedValue> values) {
    if (uint64_t(sqlite3_bind_parameter_count(statement)) != values.size()) {
        return fail(Error::ParameterCountMismatch);
    }
    for (size_t i = 0; i < values.size(); i++) {
        const TypedValue& v = values[i];
        int index = int(i + 1);
        int rc = SQLITE_OK;
        switch (v.tag) {
            case ValueType::Null:
                rc = sqlite3_bind_null(statement, index);
                break;
            case ValueType::Integer:
                rc = sqlite3_bind_int64(statement, index, v.payload.integer);
                break;
            case ValueType::Real:
                rc = sqlite3_bind_double(statement, index, v.payload.real);
                break;
            case ValueType::Text:
                rc = sqlite3_bind_text64(statement, index, reinterpret_cast<const char*>(v.payload.bytes.data),
                                         v.payload.bytes.length, SQLITE_STATIC, SQLITE_UTF8);
                break;
            case ValueType::Blob:
                rc = sqlite3_bind_blob64(statement, index, v.payload.bytes.data, v.payload.bytes.length,
                                         SQLITE_STATIC);
                break;
            default:
                return fail(Error::InvalidValueType);
        }
        QV_TRY(sqlite_result(rc));
    }
    return ok();
}

// Runs the statements in order and returns the first error. Statements after a failing one are not
// run.
Status exec_statements(SqlState& sql, std::span<const SqlStatement> statements) {
    for (const SqlStatement& s : statements) {
        QV_ASSIGN_OR_RETURN(StatementRun statement, prepare_one(sql, s));
        QV_TRY(step_to_end(statement.get()));
    }
    return ok();
}

// Walks the script with the tail pointer from sqlite3_prepare_v2 until its terminating NUL. Each
// statement is bound with no values, so a statement that has parameters fails with
// ParameterCountMismatch.
Status exec_script_without_parameters(sqlite3* connection, const char* script) {
    const char* rest = script;
    while (*rest != '\0') {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(connection, rest, -1, &raw, &tail);
        SqliteStatement statement(raw);
        QV_TRY(sqlite_result(rc));
        // `rest` moves on before the null check, so a piece that is only white space or a comment
        // is passed over instead of being prepared again.
        rest = tail;
        // Only white space or a comment.
        if (!statement) continue;
        QV_TRY(bind_values(statement.get(), {}));
        QV_TRY(step_to_end(statement.get()));
    }
    return ok();
}

// Statements that return no columns are just stepped, and `rows` is left alone. Each row-returning
// statement replaces what `rows` held, so the last one wins: for an INSERT ... RETURNING id
// followed by a plain UPDATE, `rows` keeps the INSERT's rows.
Status exec_statements_collect(Engine& engine, std::span<const SqlStatement> statements, CollectedRows& rows) {
    for (const SqlStatement& s : statements) {
        QV_ASSIGN_OR_RETURN(StatementRun statement, prepare_one(engine.sql, s));
        if (sqlite3_column_count(statement.get()) == 0) {
            QV_TRY(step_to_end(statement.get()));
            continue;
        }
        if (Status st = collect(statement.get(), rows); !st) {
            // After OutOfMemory, `rows` is cleared so that the partly filled arena is released.
            if (st.error() == Error::OutOfMemory) rows.clear();
            return st;
        }
    }
    return ok();
}

}  // namespace qv
