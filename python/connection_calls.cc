/*
 * Implements the call shapes that several local-connection functions share. Each one parses its
 * arguments with the caller's format string, so errors name the caller's function, and resolves
 * the open connection with connection_for_call before converting anything else. It then makes
 * exactly one native call through call_connection, with the interpreter lock released and the
 * connection's lock held, and turns a nonzero status into the pending error with raise_failure.
 */
#include "python/connection_calls.h"

#include "python/capsules.h"
#include "python/params.h"
#include "python/results.h"

namespace qv::py {

PyObject* plain_call(PyObject* args, const char* format, PlainCall call) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, format, &capsule)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    CallOutcome outcome = call_connection(*holder, call);
    if (outcome.status != 0) return raise_failure(outcome);
    Py_RETURN_NONE;
}

PyObject* index_call(PyObject* args, const char* format, IndexCall call) {
    PyObject* capsule = nullptr;
    unsigned int index = 0;
    if (!PyArg_ParseTuple(args, format, &capsule, &index)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    // The index is parsed as an unsigned int and reaches the native call as a uint32_t.
    CallOutcome outcome = call_connection(*holder, [&](NativeHandle* h) { return call(h, index); });
    if (outcome.status != 0) return raise_failure(outcome);
    Py_RETURN_NONE;
}

PyObject* count_call(PyObject* args, const char* format, CountCall call) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, format, &capsule)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    int64_t count = 0;
    CallOutcome outcome = call_connection(*holder, [&](NativeHandle* h) { return call(h, &count); });
    if (outcome.status != 0) return raise_failure(outcome);
    return PyLong_FromLongLong(count);
}

PyObject* statement_write(PyObject* args, const char* format, StatementWrite call) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* params = nullptr;
    if (!PyArg_ParseTuple(args, format, &capsule, &sql, &params)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    CExecResult result{};
    CResultSet* returning = nullptr;
    CallOutcome outcome;
    {
        ConvertedParams converted;
        if (convert_params(params, converted) != 0) return nullptr;
        outcome = call_connection(*holder, [&](NativeHandle* h) {
            return call(h, sql, converted.values, converted.count, &result, &returning);
        });
    }
    if (outcome.status != 0) {
        // Any RETURNING set the failed call left behind is freed before raising.
        qavelbase_result_free(returning);
        return raise_failure(outcome);
    }
    return exec_outcome_to_python(result, returning);
}

}  // namespace qv::py
