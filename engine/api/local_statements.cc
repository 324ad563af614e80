// The three plain statement calls of a local connection: a read, one write
// statement, and a write script.
#include <cstring>

#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/read_query_engine.h"

using qv::StatusCode;

extern "C" {

// The read runs with default QueryLimits and builds its table in heap memory. If the table cannot
// be wrapped, the call returns Failure and leaves the handle's message as it was.
StatusCode qavelbase_query(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                           uint64_t param_count, qv::CResultSet** out) {
    if (handle == nullptr || sql == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    auto converted = qv::convert_c_values(params, param_count);
    // Parameters that cannot be converted report Misuse with the Misuse category, and the engine
    // is never touched.
    if (!converted) return qv::report_input_error(*handle, converted.error(), qv::ErrorCategory::Misuse);
    auto table = qv::execute_read_query(qv::local_engine(*handle), qv::heap_memory(), sql,
                                        converted->values(), qv::QueryLimits{});
    if (!table) return qv::report_engine_error(*handle, table.error());
    auto set = qv::make_c_result_set(std::move(*table));
    if (!set) return StatusCode::Failure;
    *out = *set;
    return StatusCode::Ok;
}

StatusCode qavelbase_exec(qv::NativeHandle* handle, const char* sql, const qv::CValue* params,
                          uint64_t param_count, qv::CExecResult* out, qv::CResultSet** returning) {
    if (out != nullptr) *out = {};
    if (returning != nullptr) *returning = nullptr;
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    auto converted = qv::convert_c_values(params, param_count);
    if (!converted) return qv::report_input_error(*handle, converted.error(), qv::ErrorCategory::Misuse);
    qv::Engine& engine = qv::local_engine(*handle);
    // A node whose role does not serve writes is refused before any SQL runs. RoleCannotWrite maps
    // to Failure with the Internal category.
    if (!engine.capabilities.serves_writes) return qv::report_engine_error(*handle, qv::Error::RoleCannotWrite);

    qv::SqlStatement statement{sql, std::strlen(sql), converted->values().data(), converted->count()};
    qv::CollectedRows rows;
    // The write is a single statement with an empty session key. The rows collector captures
    // returned rows and whether the last insert rowid changed.
    auto outcome = qv::execute_write(engine, true, qv::WriteRequest::of_statements({&statement, 1}),
                                     qv::SessionKey{}, &rows);
    if (!outcome) {
        rows.clear();
        return qv::report_engine_error(*handle, outcome.error());
    }
    // Unlike the live path, both the rowid flag and its value come from the collected rows.
    qv::fill_exec_result(out, outcome->changes, rows.rowid_changed, rows.last_insert_rowid);
    return qv::hand_out_returning(rows, returning);
}

// A script takes no parameters and passes no rows collector, so only the change count comes back.
StatusCode qavelbase_exec_script(qv::NativeHandle* handle, const char* sql, int64_t* changes) {
    if (changes != nullptr) *changes = 0;
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    qv::Engine& engine = qv::local_engine(*handle);
    if (!engine.capabilities.serves_writes) return qv::report_engine_error(*handle, qv::Error::RoleCannotWrite);
    auto outcome = qv::execute_write(engine, true, qv::WriteRequest::of_script(sql), qv::SessionKey{}, nullptr);
    if (!outcome) return qv::report_engine_error(*handle, outcome.error());
    if (changes != nullptr) *changes = int64_t(outcome->changes);
    return StatusCode::Ok;
}

}  // extern "C"
