// ValueTable: column names and rows of TypedValue cells, every buffer owned by
// one arena. Query results and the rows a write returned both take this shape
// before they are handed out as a CResultSet.
#pragma once

#include <cstdint>

#include "engine/api/arena.h"
#include "engine/api/typed_value.h"

namespace qv {

struct TextSpan {
    const char* data;  // not NUL-terminated unless said otherwise
    uint64_t length;
};

struct ValueRow {
    TypedValue* cells;
    uint64_t count;
};

struct ValueTable {
    Arena arena;
    TextSpan* column_names = nullptr;
    uint64_t column_count = 0;
    ValueRow* rows = nullptr;
    uint64_t row_count = 0;
};

}  // namespace qv
