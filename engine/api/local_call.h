// What every native function of a local connection shares: the engine behind
// the handle, how failures reach the handle, and how a write's outcome and
// returned rows reach the caller.
#pragma once

#include "engine/api/c_records.h"
#include "engine/api/native_handle.h"
#include "engine/api/param_list.h"
#include "engine/api/result_set.h"
#include "engine/api/status_code.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "util/error.h"

namespace qv {

inline Engine& local_engine(NativeHandle& handle) { return *static_cast<Engine*>(handle.object); }

// An engine failure, with the engine's saved SQL error or its write
// connection as the source of an SQLite message.
StatusCode report_engine_error(NativeHandle& handle, Error error);

// Input the call refused before the engine was touched (parameters that
// could not be converted, a statement a batch cannot take): Misuse, with the
// error's name and the given category.
StatusCode report_input_error(NativeHandle& handle, Error error, ErrorCategory category);

// Hands the rows a statement returned to the caller as a result set, or frees
// them when the caller asked for none or the statement returned no columns.
// Failure (Failure status, handle untouched) only when the set cannot be
// built.
StatusCode hand_out_returning(CollectedRows& rows, CResultSet** returning);

// The outcome of one write through the native interface; a rowid only when
// the write changed the connection's last insert rowid.
void fill_exec_result(CExecResult* out, uint64_t changes, bool rowid_changed, int64_t last_insert_rowid);

}  // namespace qv
