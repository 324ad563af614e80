// CResultSet: a query result handed to the caller of the native interface,
// read through the qavelbase_result_* accessors and freed only by
// qavelbase_result_free. It holds no reference to the handle or the engine.
#pragma once

#include <cstdint>

#include "engine/api/value_table.h"
#include "util/result.h"

namespace qv {

struct CResultSet {
    Arena arena;  // owns every buffer below
    TextSpan* column_names;
    uint64_t column_count;
    ValueRow* rows;
    uint64_t row_count;
    TextSpan* terminated_names;  // NUL-terminated copies of the column names
    uint64_t terminated_count;
};

// Takes over the table's arena. On OutOfMemory the whole arena is freed, and
// the caller returns status 4 without touching the handle's message.
Result<CResultSet*> make_c_result_set(ValueTable&& table);

}  // namespace qv
