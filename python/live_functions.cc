// Live transactions: one SQLite transaction held open across calls on a
// local connection, with savepoints.
#include "python/capsules.h"
#include "python/connection_calls.h"
#include "python/functions.h"

namespace qv::py {

// The text after the colon in each format string is the function name that CPython puts into
// argument-error messages.
PyObject* live_begin(PyObject*, PyObject* args) {
    return plain_call(args, "O:live_begin", qavelbase_live_begin);
}

PyObject* live_exec(PyObject*, PyObject* args) {
    return statement_write(args, "OsO:live_exec", qavelbase_live_exec);
}

PyObject* live_savepoint(PyObject*, PyObject* args) {
    return index_call(args, "OI:live_savepoint", qavelbase_live_savepoint);
}

PyObject* live_release_savepoint(PyObject*, PyObject* args) {
    return index_call(args, "OI:live_release_savepoint", qavelbase_live_release_savepoint);
}

PyObject* live_rollback_to_savepoint(PyObject*, PyObject* args) {
    return index_call(args, "OI:live_rollback_to_savepoint", qavelbase_live_rollback_to_savepoint);
}

PyObject* live_commit(PyObject*, PyObject* args) {
    return count_call(args, "O:live_commit", qavelbase_live_commit);
}

PyObject* live_rollback(PyObject*, PyObject* args) {
    return plain_call(args, "O:live_rollback", qavelbase_live_rollback);
}

// Cannot fail, but reads the engine, so it waits its turn like every call.
PyObject* live_active(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:live_active", &capsule)) return nullptr;
    // nullptr means the capsule was refused, with the exception already set.
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    int active = 0;
    // The lambda reports Ok itself because qavelbase_live_active returns a flag, not a status, so
    // a failed outcome can only come from call_connection.
    CallOutcome outcome = call_connection(*holder, [&](NativeHandle* h) {
        active = qavelbase_live_active(h);
        return StatusCode::Ok;
    });
    if (outcome.status != 0) return raise_failure(outcome);
    // Only the low eight bits decide the answer: an active value of 1 gives True, while 256 gives
    // False.
    return PyBool_FromLong((active & 0xFF) != 0);
}

}  // namespace qv::py
