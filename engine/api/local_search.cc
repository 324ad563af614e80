// Hybrid search through a local connection.
#include "engine/api/handle_error.h"
#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/search_request.h"

using qv::StatusCode;

extern "C" {

// Bad options are caught before the engine runs; the request's own error text goes to the handle
// as InvalidSearch with Misuse.
StatusCode qavelbase_search(qv::NativeHandle* handle, const qv::CSearchOptions* options, qv::CResultSet** out) {
    if (handle == nullptr || options == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    qv::SearchMetadataNames names;
    auto request = qv::search_request_from_options(*options, names);
    if (!request) {
        qv::store_handle_error(*handle, qv::ErrorCategory::InvalidSearch, request.error());
        return StatusCode::Misuse;
    }
    // The results are built in heap memory. If they cannot be wrapped as a result set, the call
    // returns Failure and leaves the handle's message as it was.
    auto table = qv::run_search(qv::local_engine(*handle), qv::heap_memory(), *request);
    if (!table) return qv::report_engine_error(*handle, table.error());
    auto set = qv::make_c_result_set(std::move(*table));
    if (!set) return StatusCode::Failure;
    *out = *set;
    return StatusCode::Ok;
}

}  // extern "C"
