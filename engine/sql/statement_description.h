// Preparing a statement without running it: its description, and the name
// of one of its parameters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/api/c_records.h"
#include "engine/sql/read_query_connection.h"
#include "util/result.h"

namespace qv {

// The first statement's parameter count, column count and read-only flag,
// and whether anything but blanks and semicolons follows it. The statement
// is never stepped.
Result<CStatementInfo> describe_statement(const ReadSource& source, const char* sql);

inline constexpr size_t kMaxParameterName = 256;

struct ParameterName {
    char bytes[kMaxParameterName];
    size_t length;  // 0 for a nameless parameter
};

// The name of parameter `index` (1-based) of the first statement, with its
// prefix character (":a", "?2", ...), cut to 256 bytes at a character
// boundary. ParameterCountMismatch for index 0 or beyond the count.
Result<ParameterName> statement_parameter_name(const ReadSource& source, const char* sql, uint32_t index);

inline constexpr const char kParameterNameBufferTooSmall[] = "parameter name buffer too small";

// Copies the name and a NUL byte into `buffer` when they fit in `capacity`
// bytes; false otherwise, with `buffer` untouched.
bool copy_parameter_name(const ParameterName& name, char* buffer, uint64_t capacity);

}  // namespace qv
