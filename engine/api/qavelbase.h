// The native interface: the functions that the Python binding calls. Every
// call returns a StatusCode; after a failure on a handle, qavelbase_errmsg and
// qavelbase_errcategory describe it. Results, strings and batches that the
// library hands out belong to the caller, who frees each with its own
// function.
#pragma once

#include <cstdint>

#include "engine/api/c_value.h"
#include "engine/api/status_code.h"

namespace qv {
struct CResultSet;
struct NativeHandle;
}  // namespace qv

extern "C" {

// "0.7.0"; static text.
const char* qavelbase_version(void);

// Opens the data directory at `path` as a standalone group of one voter.
// Misuse for a null argument (out left as it was); otherwise *out is set to
// null first, and Failure (no handle, no message) when the open fails.
qv::StatusCode qavelbase_open(const char* path, qv::NativeHandle** out);
// Closes the engine and frees the handle; null does nothing.
void qavelbase_close(qv::NativeHandle* handle);

// The message of the handle's last failed call ("" until one fails);
// "invalid handle" for a null handle.
const char* qavelbase_errmsg(const qv::NativeHandle* handle);
// The category of the handle's last failed call; None for a null handle.
qv::ErrorCategory qavelbase_errcategory(const qv::NativeHandle* handle);

// Frees a NUL-terminated string that the library returned; null does nothing.
void qavelbase_string_free(char* text);

// Frees a result set and every buffer in it; null does nothing.
void qavelbase_result_free(qv::CResultSet* result);
// Misuse for a null out (nothing written); otherwise out is zeroed first and
// the call is Misuse for a null result set or a row or column out of range.
// Text and blob cells point into the result set until it is freed.
qv::StatusCode qavelbase_result_cell(const qv::CResultSet* result, uint64_t row, uint64_t column,
                                     qv::CValue* out);
// The NUL-terminated column name, or null for a null set or an index out of range.
const char* qavelbase_result_column_name(const qv::CResultSet* result, uint64_t index);
uint64_t qavelbase_result_row_count(const qv::CResultSet* result);
uint64_t qavelbase_result_column_count(const qv::CResultSet* result);

}  // extern "C"
