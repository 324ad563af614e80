// Reading a rows answer of typed-v1 cells ({"t":"i","i":5}, one-letter
// tags) into a value table.
#pragma once

#include <string_view>

#include "client/remote/answer_reading.h"
#include "engine/api/value_table.h"
#include "util/result.h"

namespace qv {

// "ok" true: "columns" (strings) and "rows" (arrays as long as "columns") of
// typed-v1 cells, text and blob bytes copied into the table's arena; other
// members ignored. "ok" otherwise: ServerRejected, the "error" string and
// "message" in `kept`. InvalidResponse for anything else, a refused cell
// included; OutOfMemory when the arena runs out.
Result<ValueTable> parse_typed_query_answer(std::string_view text, ServerError& kept);

}  // namespace qv
