// Looking at a statement without running it: its description and the names
// of its parameters.
#include "engine/api/handle_error.h"
#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/read_query_engine.h"

using qv::StatusCode;

extern "C" {

// out is zeroed before the handle check, so every failure except a null out leaves it all zeros.
StatusCode qavelbase_describe(qv::NativeHandle* handle, const char* sql, qv::CStatementInfo* out) {
    if (out == nullptr) return StatusCode::Misuse;
    *out = {};
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    auto info = qv::describe_statement(qv::local_engine(*handle), sql);
    if (!info) return qv::report_engine_error(*handle, info.error());
    *out = *info;
    return StatusCode::Ok;
}

StatusCode qavelbase_statement_parameter_name(qv::NativeHandle* handle, const char* sql, uint32_t index,
                                              char* buffer, uint64_t buffer_length) {
    if (handle == nullptr || sql == nullptr || buffer == nullptr || buffer_length == 0) return StatusCode::Misuse;
    // The buffer holds an empty string from here on, so an engine failure leaves it empty and
    // readable.
    buffer[0] = '\0';
    auto name = qv::statement_parameter_name(qv::local_engine(*handle), sql, index);
    if (!name) return qv::report_engine_error(*handle, name.error());
    // A name that does not fit the buffer reports Misuse with a fixed message, not an engine
    // error.
    if (!qv::copy_parameter_name(*name, buffer, buffer_length)) {
        qv::store_handle_error(*handle, qv::ErrorCategory::Misuse, qv::kParameterNameBufferTooSmall);
        return StatusCode::Misuse;
    }
    return StatusCode::Ok;
}

}  // extern "C"
