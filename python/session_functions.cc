// Sessions: numbered idempotent writes on a local connection.
#include "python/capsules.h"
#include "python/functions.h"

namespace qv::py {

// Returns the new session number as a Python int from an unsigned 64-bit value; a failing native
// call raises instead and no number is returned.
PyObject* session_open(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:session_open", &capsule)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    uint64_t session = 0;
    // The lambda runs with the connection's native handle; a nonzero status in outcome becomes the
    // raised exception.
    CallOutcome outcome =
        call_connection(*holder, [&](NativeHandle* h) { return qavelbase_session_open(h, &session); });
    if (outcome.status != 0) return raise_failure(outcome);
    return PyLong_FromUnsignedLongLong(session);
}

PyObject* exec_idempotent(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    unsigned long long session = 0;
    unsigned long long sequence = 0;
    const char* sql = nullptr;
    // 'K' reads session and sequence as unsigned long long, and 's' refuses a sql text with an
    // embedded NUL.
    if (!PyArg_ParseTuple(args, "OKKs:exec_idempotent", &capsule, &session, &sequence, &sql)) {
        return nullptr;
    }
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    int64_t changes = 0;
    bool replayed = false;
    CallOutcome outcome = call_connection(*holder, [&](NativeHandle* h) {
        return qavelbase_exec_idempotent(h, session, sequence, sql, &changes, &replayed);
    });
    if (outcome.status != 0) return raise_failure(outcome);
    // Returns (changes, replayed); 'O' adds its own reference to Py_True or Py_False.
    return Py_BuildValue("(LO)", static_cast<long long>(changes), replayed ? Py_True : Py_False);
}

PyObject* expire_sessions(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    unsigned long long retain = 0;
    // retain is passed through unchanged; the result is the count the native call writes to
    // expired.
    if (!PyArg_ParseTuple(args, "OK:expire_sessions", &capsule, &retain)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    int64_t expired = 0;
    CallOutcome outcome = call_connection(
        *holder, [&](NativeHandle* h) { return qavelbase_expire_sessions(h, retain, &expired); });
    if (outcome.status != 0) return raise_failure(outcome);
    return PyLong_FromLongLong(expired);
}

}  // namespace qv::py
