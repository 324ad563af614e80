// Maintenance through a local connection: snapshot, backup and the integrity
// check.
#include <cstdio>
#include <string_view>

#include "engine/api/handle_error.h"
#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/maintenance/backup.h"
#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"

using qv::StatusCode;

extern "C" {

// A snapshot failure carries the engine's saved SQL error or connection message into the handle.
StatusCode qavelbase_snapshot(qv::NativeHandle* handle) {
    if (handle == nullptr) return StatusCode::Misuse;
    if (qv::Status st = qv::engine_snapshot(qv::local_engine(*handle)); !st) {
        return qv::report_engine_error(*handle, st.error());
    }
    return StatusCode::Ok;
}

StatusCode qavelbase_backup(qv::NativeHandle* handle, const char* destination) {
    if (handle == nullptr || destination == nullptr) return StatusCode::Misuse;
    // destination is read as a NUL-terminated path and passed to the engine unchanged.
    if (qv::Status st = qv::engine_backup(qv::local_engine(*handle), std::string_view(destination)); !st) {
        return qv::report_engine_error(*handle, st.error());
    }
    return StatusCode::Ok;
}

StatusCode qavelbase_integrity_check(qv::NativeHandle* handle) {
    if (handle == nullptr) return StatusCode::Misuse;
    auto report = qv::engine_integrity_check(qv::local_engine(*handle));
    // A check that could not run is an engine error; a check that ran and found problems returns
    // CheckFailed below.
    if (!report) return qv::report_engine_error(*handle, report.error());
    if (report->all_ok()) return StatusCode::Ok;
    // The caller raises with the handle's message: it must name this finding,
    // not an older failure.
    char message[96];
    // The longest text, with all three flags false, is 72 characters, so it always fits in 96
    // bytes and n is its full length.
    int n = std::snprintf(message, sizeof message, "integrity check failed: sqlite_ok=%s chain_ok=%s payloads_ok=%s",
                          report->sqlite_ok ? "true" : "false", report->chain_ok ? "true" : "false",
                          report->payloads_ok ? "true" : "false");
    // A finding is stored as Corrupt with the CheckFailed status, which keeps it apart from the
    // StatementFailed of an SQL error.
    qv::store_handle_error(*handle, qv::ErrorCategory::Corrupt, std::string_view(message, size_t(n)));
    return StatusCode::CheckFailed;
}

}  // extern "C"
