/*
 * Prepares SQL on a read connection acquired from the source and reads facts from the prepared
 * statement without ever stepping it. describe_statement reports the counts and the read-only
 * flag, plus whether text remains after the first statement. statement_parameter_name copies one
 * parameter's name into a fixed array, and copy_parameter_name then moves that name into a
 * caller's buffer. Every prepare failure saves the connection's message into the source's last SQL
 * error before returning.
 */
#include "engine/sql/statement_description.h"

#include <cstring>
#include <string_view>

#include "util/utf8_prefix.h"
#include "engine/sql/read_query.h"

namespace qv {
namespace {

bool blank_or_semicolon(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';'; }

// Only blanks and semicolons count as empty, so "select 1; ;" has no tail, but "select 1; -- x"
// has one, since comments are not skipped.
bool has_tail(std::string_view rest) {
    for (char c : rest) {
        if (!blank_or_semicolon(c)) return true;
    }
    return false;
}

// Prepares the first statement on a guarded connection; a failure saves the
// connection's message.
Result<SqliteStatement> prepare_described(const ReadSource& source, sqlite3* connection, const char* sql,
                                          std::string_view* rest) {
    auto statement = prepare_first_statement(connection, sql, rest);
    if (!statement) save_sqlite_error(source.sql.last_sql_error, connection);
    return statement;
}

}  // namespace

Result<CStatementInfo> describe_statement(const ReadSource& source, const char* sql) {
    ReadConnection connection;
    QV_TRY(connection.acquire(source));
    std::string_view rest;
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_described(source, connection.get(), sql, &rest));
    return CStatementInfo{
        .parameter_count = static_cast<uint32_t>(sqlite3_bind_parameter_count(statement.get())),
        .column_count = static_cast<uint32_t>(sqlite3_column_count(statement.get())),
        .read_only = static_cast<uint8_t>(sqlite3_stmt_readonly(statement.get()) != 0 ? 1 : 0),
        .has_tail = static_cast<uint8_t>(has_tail(rest) ? 1 : 0),
    };
}

Result<ParameterName> statement_parameter_name(const ReadSource& source, const char* sql, uint32_t index) {
    ReadConnection connection;
    QV_TRY(connection.acquire(source));
    QV_ASSIGN_OR_RETURN(SqliteStatement statement, prepare_described(source, connection.get(), sql, nullptr));
    const int count = sqlite3_bind_parameter_count(statement.get());
    // Indexes are 1-based: with two parameters, 1 and 2 pass, while 0 and 3 fail.
    if (index == 0 || index > static_cast<uint32_t>(count)) return fail(Error::ParameterCountMismatch);
    const char* name = sqlite3_bind_parameter_name(statement.get(), static_cast<int>(index));
    // A nameless parameter has a null name, which becomes an empty view and a length of 0.
    const std::string_view text = name == nullptr ? std::string_view() : std::string_view(name);
    ParameterName out;
    // The name is cut to at most kMaxParameterName bytes, which keeps the memcpy inside the fixed
    // array.
    out.length = utf8_prefix_length(text, kMaxParameterName);
    if (out.length > 0) std::memcpy(out.bytes, text.data(), out.length);
    return out;
}

bool copy_parameter_name(const ParameterName& name, char* buffer, uint64_t capacity) {
    // The NUL needs a byte of its own: a 5-byte name needs a capacity of 6, and with a capacity of
    // 5 the function returns false and writes nothing.
    if (name.length >= capacity) return false;
    if (name.length > 0) std::memcpy(buffer, name.bytes, name.length);
    buffer[name.length] = '\0';
    return true;
}

}  // namespace qv
