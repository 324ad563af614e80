// Snapshots, backups and integrity checks of a local connection.
#include "python/capsules.h"
#include "python/connection_calls.h"
#include "python/functions.h"

namespace qv::py {

PyObject* snapshot(PyObject*, PyObject* args) { return plain_call(args, "O:snapshot", qavelbase_snapshot); }

PyObject* backup(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "Os:backup", &capsule, &path)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    CallOutcome outcome =
        call_connection(*holder, [&](NativeHandle* h) { return qavelbase_backup(h, path); });
    if (outcome.status != 0) return raise_failure(outcome);
    Py_RETURN_NONE;
}

// A fault found arrives as status 3 and is raised like any failure.
PyObject* integrity_check(PyObject*, PyObject* args) {
    return plain_call(args, "O:integrity_check", qavelbase_integrity_check);
}

}  // namespace qv::py
