// Query results with every cell as text, the shape that JSON answers and
// text-only callers take.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/api/arena.h"
#include "engine/api/value_table.h"
#include "engine/sql/read_query.h"
#include "util/result.h"

namespace qv {

struct TextRow {
    TextSpan* cells;  // a NULL cell is (null, 0)
    uint64_t count;
};

struct TextTable {
    Arena arena;  // owns every buffer below
    TextSpan* column_names = nullptr;
    uint64_t column_count = 0;
    TextRow* rows = nullptr;
    uint64_t row_count = 0;
};

// Turns every cell into text within the table's own arena: an integer into
// its decimal digits, a real as SQLite writes it ("%!.15g"), a text or blob
// as its bytes. OutOfMemory frees the arena.
Result<TextTable> to_text_table(ValueTable&& table);

Result<TextTable> query_text_table(const ReadSource& source, MemorySource& memory, std::string_view sql,
                                   std::span<const TypedValue> parameters, const QueryLimits& limits);

}  // namespace qv
