// The native interface: the functions that the Python binding calls. Every
// call returns a StatusCode; after a failure on a handle, qavelbase_errmsg and
// qavelbase_errcategory describe it. Results, strings and batches that the
// library hands out belong to the caller, who frees each with its own
// function.
#pragma once

#include <cstdint>

#include "engine/api/c_records.h"
#include "engine/api/c_value.h"
#include "engine/api/status_code.h"

namespace qv {
struct CResultSet;
struct NativeHandle;
struct TxBatch;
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

// Common rules of the calls below: outputs are reset first (result sets and
// batches to null, counts and flags to 0, a CExecResult to zeros); a null
// handle, SQL text or required output is Misuse and leaves the handle's
// message alone; a parameter that cannot be converted is Misuse with the
// error's name and category Misuse (None in qavelbase_tx_exec).

// Runs one read-only statement; *out receives the rows.
qv::StatusCode qavelbase_query(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                               uint64_t param_count, qv::CResultSet** out);
// Runs one write statement as one replicated write. `out` and `returning` may
// be null; *returning stays null unless the statement returned columns.
qv::StatusCode qavelbase_exec(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                              uint64_t param_count, qv::CExecResult* out,
                              qv::CResultSet** returning);
// Runs a script of several statements as one replicated write; `changes` may
// be null.
qv::StatusCode qavelbase_exec_script(qv::NativeHandle* handle, const char* sql, int64_t* changes);

// Describes the first statement of `sql` without running it.
qv::StatusCode qavelbase_describe(qv::NativeHandle* handle, const char* sql,
                                  qv::CStatementInfo* out);
// Copies the name of parameter `index` (1-based) into `buffer`, NUL-terminated.
qv::StatusCode qavelbase_statement_parameter_name(qv::NativeHandle* handle, const char* sql,
                                                  uint32_t index, char* buffer,
                                                  uint64_t buffer_length);
// Hybrid full-text and vector search; *out receives the fused rows.
qv::StatusCode qavelbase_search(qv::NativeHandle* handle, const qv::CSearchOptions* options,
                                qv::CResultSet** out);

// Sessions: exactly-once writes by (session, sequence).
qv::StatusCode qavelbase_session_open(qv::NativeHandle* handle, uint64_t* session_id);
qv::StatusCode qavelbase_exec_idempotent(qv::NativeHandle* handle, uint64_t session,
                                         uint64_t sequence, const char* sql, int64_t* changes,
                                         bool* replayed);
qv::StatusCode qavelbase_expire_sessions(qv::NativeHandle* handle, uint64_t retain,
                                         int64_t* expired);

// Batch transactions: statements queued in memory, written as one at commit.
// A batch must be closed before its handle.
qv::StatusCode qavelbase_begin(qv::NativeHandle* handle, qv::TxBatch** out);
qv::StatusCode qavelbase_tx_exec(qv::TxBatch* batch, const char* sql, const qv::CValue* params,
                                 uint64_t param_count);
qv::StatusCode qavelbase_tx_commit(qv::TxBatch* batch, int64_t* changes);
// Frees the batch, committed or not; null does nothing.
void qavelbase_tx_close(qv::TxBatch* batch);

// Live transactions: an open SQLite transaction across calls (standalone only).
qv::StatusCode qavelbase_live_begin(qv::NativeHandle* handle);
qv::StatusCode qavelbase_live_exec(qv::NativeHandle* handle, const char* sql,
                                   const qv::CValue* params, uint64_t param_count,
                                   qv::CExecResult* out, qv::CResultSet** returning);
qv::StatusCode qavelbase_live_savepoint(qv::NativeHandle* handle, uint32_t index);
qv::StatusCode qavelbase_live_release_savepoint(qv::NativeHandle* handle, uint32_t index);
qv::StatusCode qavelbase_live_rollback_to_savepoint(qv::NativeHandle* handle, uint32_t index);
qv::StatusCode qavelbase_live_commit(qv::NativeHandle* handle, int64_t* changes);
qv::StatusCode qavelbase_live_rollback(qv::NativeHandle* handle);
// 1 while a live transaction is open, else 0 (0 for a null handle).
int qavelbase_live_active(const qv::NativeHandle* handle);

// Maintenance.
qv::StatusCode qavelbase_snapshot(qv::NativeHandle* handle);
qv::StatusCode qavelbase_backup(qv::NativeHandle* handle, const char* destination);
// Ok when the check passes, CheckFailed when it finds a fault, else a failure.
qv::StatusCode qavelbase_integrity_check(qv::NativeHandle* handle);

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
