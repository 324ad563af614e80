// Shared pieces of the system's SQL functions: how an argument is tested for
// a number and how a function reports a bad argument.
#pragma once

#include <sqlite3.h>

namespace qv {

// The value's type after numeric affinity, so that a text that looks like a
// number counts as one.
inline bool is_numeric(sqlite3_value* value) {
    int type = sqlite3_value_numeric_type(value);
    return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

// A bad argument fails the statement as a constraint error, so callers can
// tell it from a fault of the engine.
inline void result_argument_error(sqlite3_context* context, const char* message) {
    sqlite3_result_error(context, message, -1);
    sqlite3_result_error_code(context, SQLITE_CONSTRAINT);
}

}  // namespace qv
