// Reporting a failure through a handle: the mapping from the program-wide
// error set to a status, a category and a message.
#pragma once

#include <string_view>

#include "engine/api/native_handle.h"
#include "engine/api/status_code.h"
#include "engine/sql/last_sql_error.h"
#include "util/error.h"

struct sqlite3;

namespace qv {

// Where the message of an SQLite error comes from: the engine's saved error
// when one is set, else the write connection's current message (the
// connection is null once closed).
struct SqlErrorSource {
    const LastSqlError* saved = nullptr;
    sqlite3* connection = nullptr;
};

// Stores the error's category and message in the handle and returns its
// status.
StatusCode set_handle_error(NativeHandle& handle, Error error, const SqlErrorSource& sql = {});

// Stores a category and a message as they are (cut to 511 bytes at a
// character boundary); for failures that the mapping does not cover.
void store_handle_error(NativeHandle& handle, ErrorCategory category, std::string_view message);

}  // namespace qv
