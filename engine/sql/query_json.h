// A text table as JSON: {"columns":[...],"rows":[[...],...]} with no
// whitespace, every cell a JSON string or null.
#pragma once

#include "engine/api/status_code.h"
#include "engine/sql/text_table.h"

namespace qv {

// On Ok, *out is a NUL-terminated string from the process heap that the
// caller frees with qavelbase_string_free; on Failure (the string could not
// be allocated) *out is null.
StatusCode write_table_json(const TextTable& table, char** out);

}  // namespace qv
