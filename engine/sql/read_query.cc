#include "engine/sql/read_query.h"

#include <climits>
#include <cstring>
#include <optional>

#include "engine/sql/sql_state.h"
#include "engine/sql/write_path.h"

namespace qv {
namespace {

// Installs the progress handler for a step limit and removes it again.
class StepBudget {
public:
    StepBudget(sqlite3* connection, uint64_t max_steps) {
        if (max_steps == 0) return;
        // Rounds up without overflowing near the top of the range.
        remaining_ = max_steps / kStepBlock + (max_steps % kStepBlock != 0 ? 1 : 0);
        connection_ = connection;
        sqlite3_progress_handler(connection_, kStepBlock, step_budget_callback, &remaining_);
    }
    StepBudget(const StepBudget&) = delete;
    StepBudget& operator=(const StepBudget&) = delete;
    ~StepBudget() {
        if (connection_ != nullptr) sqlite3_progress_handler(connection_, 0, nullptr, nullptr);
    }

private:
    sqlite3* connection_ = nullptr;
    uint64_t remaining_ = 0;
};

// Collects the statement's columns and rows into a table, keeping the
// running byte total and the row count within the limits.
class TableCollector {
public:
    TableCollector(MemorySource& memory, const QueryLimits& limits) : limits_(limits) {
        table_.arena = Arena(memory);
    }

    Status take_columns(sqlite3_stmt* statement) {
        const auto count = static_cast<uint64_t>(sqlite3_column_count(statement));
        table_.column_names = table_.arena.allocate_array<TextSpan>(count);
        if (table_.column_names == nullptr) return fail(Error::OutOfMemory);
        table_.column_count = count;
        for (uint64_t i = 0; i < count; i++) {
            const char* name = sqlite3_column_name(statement, static_cast<int>(i));
            std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
            QV_TRY(add_bytes(text.size()));
            const char* copy = table_.arena.copy(text, false);
            if (copy == nullptr) return fail(Error::OutOfMemory);
            table_.column_names[i] = {copy, text.size()};
        }
        return ok();
    }

    Status take_row(sqlite3_stmt* statement) {
        if (limits_.max_rows > 0 && table_.row_count >= limits_.max_rows) return fail(Error::QueryRowLimit);
        QV_TRY(reserve_row());
        TypedValue* cells = table_.arena.allocate_array<TypedValue>(table_.column_count);
        if (cells == nullptr) return fail(Error::OutOfMemory);
        for (uint64_t i = 0; i < table_.column_count; i++) {
            QV_ASSIGN_OR_RETURN(cells[i], take_cell(statement, static_cast<int>(i)));
        }
        table_.rows[table_.row_count++] = {cells, table_.column_count};
        return ok();
    }

    ValueTable finish() { return std::move(table_); }

private:
    Status add_bytes(uint64_t cost) {
        bytes_ = cost > UINT64_MAX - bytes_ ? UINT64_MAX : bytes_ + cost;
        if (limits_.max_bytes > 0 && bytes_ > limits_.max_bytes) return fail(Error::QueryResultTooLarge);
        return ok();
    }

    // The row array doubles inside the arena; the old copies stay there, at
    // most as much again as the final array.
    Status reserve_row() {
        if (table_.row_count < row_capacity_) return ok();
        const uint64_t capacity = row_capacity_ == 0 ? 16 : row_capacity_ * 2;
        ValueRow* rows = table_.arena.allocate_array<ValueRow>(capacity);
        if (rows == nullptr) return fail(Error::OutOfMemory);
        if (table_.row_count > 0) std::memcpy(rows, table_.rows, table_.row_count * sizeof(ValueRow));
        table_.rows = rows;
        row_capacity_ = capacity;
        return ok();
    }

    Result<TypedValue> take_cell(sqlite3_stmt* statement, int column) {
        switch (sqlite3_column_type(statement, column)) {
            case SQLITE_INTEGER:
                QV_TRY(add_bytes(8));
                return TypedValue::of_integer(sqlite3_column_int64(statement, column));
            case SQLITE_FLOAT:
                QV_TRY(add_bytes(8));
                return TypedValue::of_real(sqlite3_column_double(statement, column));
            case SQLITE_TEXT: {
                // Text first, then its length: the order SQLite asks for.
                const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                if (data == nullptr) return fail(Error::OutOfMemory);
                const auto length = static_cast<uint64_t>(sqlite3_column_bytes(statement, column));
                return copy_bytes(ValueType::Text, data, length);
            }
            case SQLITE_BLOB: {
                const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, column));
                const auto length = static_cast<uint64_t>(sqlite3_column_bytes(statement, column));
                if (data == nullptr && length > 0) return fail(Error::OutOfMemory);
                return copy_bytes(ValueType::Blob, data, length);
            }
            default:
                return TypedValue::null();
        }
    }

    Result<TypedValue> copy_bytes(ValueType tag, const char* data, uint64_t length) {
        QV_TRY(add_bytes(length));
        const char* copy = length == 0 ? nullptr : table_.arena.copy(std::string_view(data, length), false);
        if (length > 0 && copy == nullptr) return fail(Error::OutOfMemory);
        return tag == ValueType::Text ? TypedValue::of_text(copy, length) : TypedValue::of_blob(copy, length);
    }

    const QueryLimits& limits_;
    ValueTable table_;
    uint64_t bytes_ = 0;
    uint64_t row_capacity_ = 0;
};

// The statement is the caller's, so that it outlives the failure report.
Result<ValueTable> collect(const ReadConnection& connection, StatementRun& statement, MemorySource& memory,
                           std::string_view sql, std::span<const TypedValue> parameters,
                           const QueryLimits& limits) {
    sqlite3* db = connection.get();
    QV_ASSIGN_OR_RETURN(statement, cached_statement(connection.cache(), sql, connection.guard(),
                                                    [&] { return prepare_first_statement(db, sql); }));
    sqlite3_stmt* kept = statement.get();
    // Before binding: a write must be refused even when its parameters are
    // missing.
    if (sqlite3_stmt_readonly(kept) == 0) return fail(Error::WriteInReadQuery);
    QV_TRY(bind_values(kept, parameters));
    std::optional<TableCollector> collector(std::in_place, memory, limits);
    QV_TRY(collector->take_columns(kept));
    const int compiled = sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0);
    int rc = sqlite3_step(kept);
    QV_TRY(sqlite_result(rc));
    // A kept statement is compiled again at its first step after a schema
    // change; its columns are then the new ones.
    if (sqlite3_stmt_status(kept, SQLITE_STMTSTATUS_REPREPARE, 0) != compiled) {
        collector.emplace(memory, limits);
        QV_TRY(collector->take_columns(kept));
    }
    while (rc == SQLITE_ROW) {
        QV_TRY(collector->take_row(kept));
        rc = sqlite3_step(kept);
        QV_TRY(sqlite_result(rc));
    }
    return collector->finish();
}

// The SQL failures whose text and code come from the connection.
bool is_connection_error(Error error) {
    return error == Error::SqliteError || error == Error::SqliteBusy || error == Error::SqliteMisuse ||
           error == Error::SqliteInterrupted;
}

}  // namespace

int step_budget_callback(void* budget) {
    auto* remaining = static_cast<uint64_t*>(budget);
    if (*remaining == 0) return 1;
    --*remaining;
    return 0;
}

Result<SqliteStatement> prepare_first_statement(sqlite3* connection, std::string_view sql,
                                                std::string_view* rest) {
    if (sql.data() == nullptr) sql = std::string_view("", 0);
    // A text beyond what an int can say is passed at INT_MAX bytes. That is
    // above SQLite's length limit (at most 2^30), so SQLite refuses it as too
    // long, unless the byte at the cut is NUL; then it parses up to the first
    // NUL, as it does for every text. Nothing past the text is read either way.
    const int length = sql.size() > size_t{INT_MAX} ? INT_MAX : static_cast<int>(sql.size());
    sqlite3_stmt* raw = nullptr;
    const char* end = nullptr;
    const int rc = sqlite3_prepare_v2(connection, sql.data(), length, &raw, &end);
    SqliteStatement statement(raw);
    QV_TRY(sqlite_result(rc));
    if (!statement) return fail(Error::SqliteMisuse);
    if (rest != nullptr) *rest = sql.substr(static_cast<size_t>(end - sql.data()));
    return statement;
}

Result<ValueTable> run_read_query(const ReadConnection& connection, LastSqlError& last_error, MemorySource& memory,
                                  std::string_view sql, std::span<const TypedValue> parameters,
                                  const QueryLimits& limits) {
    StepBudget budget(connection.get(), limits.max_steps);
    StatementRun statement;  // ended before the budget's handler goes
    Result<ValueTable> table = collect(connection, statement, memory, sql, parameters, limits);
    if (!table && is_connection_error(table.error())) save_sqlite_error(last_error, connection.get());
    return table;
}

Result<ValueTable> execute_read_query(const ReadSource& source, MemorySource& memory, std::string_view sql,
                                      std::span<const TypedValue> parameters, const QueryLimits& limits) {
    ReadConnection connection;
    QV_TRY(connection.acquire(source));
    return run_read_query(connection, source.sql.last_sql_error, memory, sql, parameters, limits);
}

}  // namespace qv
