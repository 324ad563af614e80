// Live transactions of a local connection: an SQLite transaction held open
// across calls, with savepoints, committed as one write.
#include <cstring>

#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/live_transaction.h"

using qv::StatusCode;

namespace {

// Maps a live-transaction Status to the C status; an engine failure is reported through the
// handle.
StatusCode report(qv::NativeHandle* handle, const qv::Status& status) {
    if (!status) return qv::report_engine_error(*handle, status.error());
    return StatusCode::Ok;
}

}  // namespace

extern "C" {

StatusCode qavelbase_live_begin(qv::NativeHandle* handle) {
    if (handle == nullptr) return StatusCode::Misuse;
    return report(handle, qv::live_begin(qv::local_engine(*handle)));
}

StatusCode qavelbase_live_exec(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                               uint64_t param_count, qv::CExecResult* out, qv::CResultSet** returning) {
    // Outputs are cleared before the null checks, so a failed call never leaves stale values in
    // out or *returning.
    if (out != nullptr) *out = {};
    if (returning != nullptr) *returning = nullptr;
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    auto converted = qv::convert_c_values(params, param_count);
    // Parameter conversion failures get the Misuse category here, where batch queueing uses None.
    if (!converted) return qv::report_input_error(*handle, converted.error(), qv::ErrorCategory::Misuse);
    // The statement points into sql and the converted list, and both live until live_exec returns.
    qv::SqlStatement statement{sql, std::strlen(sql), converted->values().data(), converted->count()};
    qv::CollectedRows rows;
    auto outcome = qv::live_exec(qv::local_engine(*handle), statement, rows);
    if (!outcome) {
        // Rows gathered before the failure are freed before the error is reported.
        rows.clear();
        return qv::report_engine_error(*handle, outcome.error());
    }
    // Here the rowid flag comes from the live outcome, not from the collected rows as in
    // qavelbase_exec.
    qv::fill_exec_result(out, outcome->changes, outcome->rowid_changed, outcome->last_insert_rowid);
    // out is filled before this runs, so a Failure from building the result set still leaves the
    // write's outcome in out.
    return qv::hand_out_returning(rows, returning);
}

// index goes to the engine unchanged; this layer checks only the handle.
StatusCode qavelbase_live_savepoint(qv::NativeHandle* handle, uint32_t index) {
    if (handle == nullptr) return StatusCode::Misuse;
    return report(handle, qv::live_savepoint(qv::local_engine(*handle), index));
}

StatusCode qavelbase_live_release_savepoint(qv::NativeHandle* handle, uint32_t index) {
    if (handle == nullptr) return StatusCode::Misuse;
    return report(handle, qv::live_release_savepoint(qv::local_engine(*handle), index));
}

StatusCode qavelbase_live_rollback_to_savepoint(qv::NativeHandle* handle, uint32_t index) {
    if (handle == nullptr) return StatusCode::Misuse;
    return report(handle, qv::live_rollback_to_savepoint(qv::local_engine(*handle), index));
}

// changes is set to 0 first, so it reads 0 after any failure, including a null handle.
StatusCode qavelbase_live_commit(qv::NativeHandle* handle, int64_t* changes) {
    if (changes != nullptr) *changes = 0;
    if (handle == nullptr) return StatusCode::Misuse;
    auto outcome = qv::live_commit(qv::local_engine(*handle));
    if (!outcome) return qv::report_engine_error(*handle, outcome.error());
    if (changes != nullptr) *changes = int64_t(outcome->changes);
    return StatusCode::Ok;
}

StatusCode qavelbase_live_rollback(qv::NativeHandle* handle) {
    if (handle == nullptr) return StatusCode::Misuse;
    return report(handle, qv::live_rollback(qv::local_engine(*handle)));
}

// Returns 1 or 0 rather than a status; a null handle counts as no live transaction and records no
// error.
int qavelbase_live_active(const qv::NativeHandle* handle) {
    if (handle == nullptr) return 0;
    return qv::live_active(*static_cast<const qv::Engine*>(handle->object)) ? 1 : 0;
}

}  // extern "C"
