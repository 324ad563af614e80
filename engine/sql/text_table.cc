/*
 * Converts a ValueTable of typed cells into a TextTable of text spans, keeping the source table's
 * arena. Text and blob cells point at bytes already in that arena, and only integers and reals get
 * new copies. Column names carry over as the same spans, since they live in the same arena.
 * query_text_table runs a read query and then this conversion.
 */
#include "engine/sql/text_table.h"

#include <sqlite3.h>

#include <charconv>

namespace qv {
namespace {

Result<TextSpan> cell_text(Arena& arena, const TypedValue& cell) {
    char buffer[32];
    std::string_view text;
    switch (cell.tag) {
        case ValueType::Null:
            // A NULL cell becomes the (null, 0) span, with no allocation.
            return TextSpan{nullptr, 0};
        case ValueType::Integer: {
            auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, cell.payload.integer);
            text = std::string_view(buffer, static_cast<size_t>(end - buffer));
            break;
        }
        case ValueType::Real:
            // SQLite's own conversion of a real to text: a whole number keeps
            // ".0", so the text still reads back as a real.
            sqlite3_snprintf(sizeof buffer, buffer, "%!.15g", cell.payload.real);
            text = buffer;
            break;
        case ValueType::Text:
        case ValueType::Blob:
            // Text and blob cells reuse their bytes, which stay alive because their arena now
            // belongs to `out`.
            return TextSpan{reinterpret_cast<const char*>(cell.payload.bytes.data), cell.payload.bytes.length};
    }
    // The digits sit in a stack buffer, so they must be copied into the arena before the function
    // returns.
    const char* copy = arena.copy(text, false);
    if (copy == nullptr) return fail(Error::OutOfMemory);
    return TextSpan{copy, text.size()};
}

}  // namespace

Result<TextTable> to_text_table(ValueTable&& table) {
    TextTable out;
    // The arena moves first so that every new allocation and every reused span share one owner; an
    // early failure return destroys `out`, and the arena with it.
    out.arena = std::move(table.arena);
    out.column_names = table.column_names;
    out.column_count = table.column_count;
    out.rows = out.arena.allocate_array<TextRow>(table.row_count);
    if (out.rows == nullptr) return fail(Error::OutOfMemory);
    for (uint64_t r = 0; r < table.row_count; r++) {
        const ValueRow& row = table.rows[r];
        TextSpan* cells = out.arena.allocate_array<TextSpan>(row.count);
        if (cells == nullptr) return fail(Error::OutOfMemory);
        for (uint64_t c = 0; c < row.count; c++) {
            QV_ASSIGN_OR_RETURN(cells[c], cell_text(out.arena, row.cells[c]));
        }
        out.rows[r] = {cells, row.count};
    }
    // row_count is set only after every row has been filled.
    out.row_count = table.row_count;
    return out;
}

Result<TextTable> query_text_table(const ReadSource& source, MemorySource& memory, std::string_view sql,
                                   std::span<const TypedValue> parameters, const QueryLimits& limits) {
    QV_ASSIGN_OR_RETURN(ValueTable table, execute_read_query(source, memory, sql, parameters, limits));
    return to_text_table(std::move(table));
}

}  // namespace qv
