// Batch transactions of a local connection: statements queued in memory and
// committed as one write.
#include <cstring>
#include <new>

#include "engine/api/handle_error.h"
#include "engine/api/local_call.h"
#include "engine/api/local_tx_batch.h"
#include "engine/api/qavelbase.h"

using qv::StatusCode;

extern "C" {

// The batch only records the handle; nothing reaches the engine until qavelbase_tx_commit. The
// caller frees the batch with qavelbase_tx_close.
StatusCode qavelbase_begin(qv::NativeHandle* handle, qv::TxBatch** out) {
    if (handle == nullptr || out == nullptr) return StatusCode::Misuse;
    *out = nullptr;
    auto* batch = new (std::nothrow) qv::TxBatch(*handle);
    if (batch == nullptr) return StatusCode::Failure;
    *out = batch;
    return StatusCode::Ok;
}

StatusCode qavelbase_tx_exec(qv::TxBatch* batch, const char* sql, const qv::CValue* params, uint64_t param_count) {
    if (batch == nullptr || sql == nullptr) return StatusCode::Misuse;
    // Queueing fails only on the caller's input, so no failure here carries a
    // category.
    auto converted = qv::convert_c_values(params, param_count);
    // A parameter that cannot be converted leaves the batch unchanged, because add is never
    // called.
    if (!converted) return qv::report_input_error(*batch->handle, converted.error(), qv::ErrorCategory::None);
    // The statement is measured with strlen, so sql must be NUL-terminated.
    if (qv::Status st = batch->batch.add(std::string_view(sql, std::strlen(sql)), converted->values()); !st) {
        return qv::report_input_error(*batch->handle, st.error(), qv::ErrorCategory::None);
    }
    return StatusCode::Ok;
}

StatusCode qavelbase_tx_commit(qv::TxBatch* batch, int64_t* changes) {
    // changes is zeroed before the null check, so after any failure the caller reads 0.
    if (changes != nullptr) *changes = 0;
    if (batch == nullptr) return StatusCode::Misuse;
    // Commit runs on the handle's engine, so an SQLite failure carries the engine's saved error or
    // connection message.
    auto outcome = batch->batch.commit(qv::local_engine(*batch->handle));
    if (!outcome) return qv::report_engine_error(*batch->handle, outcome.error());
    if (changes != nullptr) *changes = int64_t(outcome->changes);
    return StatusCode::Ok;
}

// The batch is freed whether or not it was committed, and a null batch does nothing.
void qavelbase_tx_close(qv::TxBatch* batch) { delete batch; }

}  // extern "C"
