/*
 * Turns an engine ValueTable into a CResultSet for callers of the native interface, then serves
 * its cells, column names and counts through the C accessors. make_c_result_set moves the table's
 * arena into the result, so every row, cell and name buffer lives until qavelbase_result_free
 * deletes the set. The accessors check for a null set and out-of-range indexes and answer with
 * Misuse, null or 0.
 */
#include "engine/api/result_set.h"

#include <new>
#include <string_view>

#include "engine/api/qavelbase.h"

namespace qv {

Result<CResultSet*> make_c_result_set(ValueTable&& table) {
    // Moved out first, so any early OutOfMemory return frees every buffer with this local.
    Arena arena = std::move(table.arena);
    TextSpan* terminated = nullptr;
    if (table.column_count > 0) {
        terminated = arena.allocate_array<TextSpan>(table.column_count);
        if (terminated == nullptr) return fail(Error::OutOfMemory);
        for (uint64_t i = 0; i < table.column_count; i++) {
            const TextSpan& name = table.column_names[i];
            // The copy lives in the same arena, so the returned name lasts as long as the result
            // set.
            const char* copy = arena.copy(std::string_view(name.data, name.length), true);
            if (copy == nullptr) return fail(Error::OutOfMemory);
            terminated[i] = {copy, name.length};
        }
    }
    auto* result = new (std::nothrow) CResultSet{
        .arena = std::move(arena),
        .column_names = table.column_names,
        .column_count = table.column_count,
        .rows = table.rows,
        .row_count = table.row_count,
        .terminated_names = terminated,
        .terminated_count = table.column_count,
    };
    // A failed new leaves `arena` owning the buffers, so they go with it.
    if (result == nullptr) return fail(Error::OutOfMemory);
    return result;
}

}  // namespace qv

using qv::CResultSet;
using qv::CValue;
using qv::StatusCode;

extern "C" {

void qavelbase_result_free(CResultSet* result) { delete result; }

StatusCode qavelbase_result_cell(const CResultSet* result, uint64_t row, uint64_t column,
                                 CValue* out) {
    // The output is zeroed only after the null check, so a later Misuse leaves type 0, which is
    // the Null code.
    if (out == nullptr) return StatusCode::Misuse;
    *out = CValue{};
    if (result == nullptr || row >= result->row_count) return StatusCode::Misuse;
    const qv::ValueRow& cells = result->rows[row];
    // Each row has its own cell count, so the check is made against that count and not against
    // column_count.
    if (column >= cells.count) return StatusCode::Misuse;
    const qv::TypedValue& v = cells.cells[column];
    out->type = static_cast<uint32_t>(v.tag);
    switch (v.tag) {
        case qv::ValueType::Null: break;
        case qv::ValueType::Integer: out->integer = v.payload.integer; break;
        case qv::ValueType::Real: out->real = v.payload.real; break;
        case qv::ValueType::Text:
        case qv::ValueType::Blob:
            // Borrowed from the arena, not copied; an empty text points at kEmptyBytes, never
            // null.
            out->data = v.payload.bytes.data;
            out->length = v.payload.bytes.length;
            break;
    }
    return StatusCode::Ok;
}

const char* qavelbase_result_column_name(const CResultSet* result, uint64_t index) {
    // With column_count 0, terminated_count is 0, so every index returns null.
    if (result == nullptr || index >= result->terminated_count) return nullptr;
    return result->terminated_names[index].data;
}

uint64_t qavelbase_result_row_count(const CResultSet* result) {
    return result == nullptr ? 0 : result->row_count;
}

uint64_t qavelbase_result_column_count(const CResultSet* result) {
    return result == nullptr ? 0 : result->column_count;
}

}  // extern "C"
