// The native interface of a remote pool. Every call returns a StatusCode and
// runs on the caller's thread; several threads may call one handle at once,
// close excepted. After a failure, qavelbase_remote_errmsg and
// qavelbase_errcategory give the calling thread's own last failure on the
// handle. Result sets are freed with qavelbase_result_free, texts with
// qavelbase_string_free.
#pragma once

#include <cstdint>

#include "client/remote/remote_options.h"
#include "engine/api/c_records.h"
#include "engine/api/c_value.h"
#include "engine/api/status_code.h"

namespace qv {
struct CResultSet;
struct NativeHandle;
}  // namespace qv

extern "C" {

// Builds the pool and verifies the primary connection. *out is null unless
// the open succeeds; a failed open stores no message.
qv::StatusCode qavelbase_remote_open(const qv::CRemoteOptions* options, qv::NativeHandle** out);
// Waits for the calls under way, fails waiting ones with "remote handle is
// closing", and frees the handle; null does nothing.
void qavelbase_remote_close(qv::NativeHandle* handle);

// One write statement, exactly once. `out` may be null.
qv::StatusCode qavelbase_remote_exec(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                                     uint64_t param_count, qv::CExecResult* out);
// One statement for each of 1..1024 rows of `values_per_row` values, as one
// write.
qv::StatusCode qavelbase_remote_exec_batch(qv::NativeHandle* handle, const char* sql, const qv::CValue* values,
                                           uint64_t values_per_row, uint64_t row_count, qv::CExecResult* out);
// Read levels: 0 any, 1 leader, 2 linearizable. A freshness bound of 0 is none.
qv::StatusCode qavelbase_remote_query(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                                      uint64_t param_count, int32_t level, uint64_t freshness_ms,
                                      qv::CResultSet** out);
qv::StatusCode qavelbase_remote_search(qv::NativeHandle* handle, const qv::CSearchOptions* options, int32_t level,
                                       uint64_t freshness_ms, qv::CResultSet** out);
// Resends the pending write unchanged and reports its outcome.
qv::StatusCode qavelbase_remote_resolve_pending(qv::NativeHandle* handle, qv::CExecResult* out);
// The raw status answer of a node, whatever it says.
qv::StatusCode qavelbase_remote_status_json(qv::NativeHandle* handle, char** out);
// The calling thread's last failure on the handle ("" when none);
// "invalid remote handle" for a null handle.
const char* qavelbase_remote_errmsg(const qv::NativeHandle* handle);

}  // extern "C"
