// Numbered sessions of a local connection: exactly-once writes by (session,
// sequence), and their expiry.
#include "engine/api/local_call.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/sessions.h"

using qv::StatusCode;

extern "C" {

// session_id is checked before the handle, so it can be zeroed even when the handle is null.
StatusCode qavelbase_session_open(qv::NativeHandle* handle, uint64_t* session_id) {
    if (session_id == nullptr) return StatusCode::Misuse;
    *session_id = 0;
    if (handle == nullptr) return StatusCode::Misuse;
    auto id = qv::create_session(qv::local_engine(*handle));
    if (!id) return qv::report_engine_error(*handle, id.error());
    *session_id = *id;
    return StatusCode::Ok;
}

StatusCode qavelbase_exec_idempotent(qv::NativeHandle* handle, uint64_t session, uint64_t sequence,
                                     const char* sql, int64_t* changes, bool* replayed) {
    // Both outputs are reset first, so after any failure they read 0 and false.
    if (changes != nullptr) *changes = 0;
    if (replayed != nullptr) *replayed = false;
    if (handle == nullptr || sql == nullptr) return StatusCode::Misuse;
    // replayed tells whether the answer came from the session's stored result rather than a new
    // run of sql.
    auto outcome = qv::exec_idempotent(qv::local_engine(*handle), session, sequence, sql);
    if (!outcome) return qv::report_engine_error(*handle, outcome.error());
    if (changes != nullptr) *changes = int64_t(outcome->changes);
    if (replayed != nullptr) *replayed = outcome->replayed;
    return StatusCode::Ok;
}

// retain goes to the engine unchanged, and the number of expired sessions comes back in the
// outcome's changes field.
StatusCode qavelbase_expire_sessions(qv::NativeHandle* handle, uint64_t retain, int64_t* expired) {
    if (expired != nullptr) *expired = 0;
    if (handle == nullptr) return StatusCode::Misuse;
    auto outcome = qv::engine_expire_sessions(qv::local_engine(*handle), retain);
    if (!outcome) return qv::report_engine_error(*handle, outcome.error());
    if (expired != nullptr) *expired = int64_t(outcome->changes);
    return StatusCode::Ok;
}

}  // extern "C"
