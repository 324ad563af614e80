// Opening and closing a local connection, and its statements, descriptions
// and search.
#include <cstring>

#include "python/capsules.h"
#include "python/connection_calls.h"
#include "python/errors.h"
#include "python/functions.h"
#include "python/params.h"
#include "python/results.h"
#include "python/search_options.h"

namespace qv::py {
namespace {

// The buffer handed to the native call for one parameter name, terminating NUL included.
constexpr size_t kParameterNameSize = 512;

// (columns, rows) from a call's result set, which is freed either way.
PyObject* take_result(const CallOutcome& outcome, CResultSet* result) {
    if (outcome.status != 0) {
        qavelbase_result_free(result);
        return raise_failure(outcome);
    }
    // The set is freed only after conversion, since the converted object is built from it; a
    // conversion failure returns null with its own error pending.
    PyObject* converted = result_to_python(result);
    qavelbase_result_free(result);
    return converted;
}

}  // namespace

PyObject* open(PyObject*, PyObject* args) {
    const char* path = nullptr;
    if (!PyArg_ParseTuple(args, "s:open", &path)) return nullptr;
    // Failure is judged by whether a handle came back, not by the status alone.
    NativeHandle* handle = nullptr;
    StatusCode status;
    // The open runs without the interpreter lock, so other Python threads keep running; nothing
    // inside touches a Python object.
    Py_BEGIN_ALLOW_THREADS
    status = qavelbase_open(path, &handle);
    Py_END_ALLOW_THREADS
    if (handle == nullptr) {
        // A success without a handle would break the library's promise; it
        // is reported as the failure it is.
        raise_report(open_failure(status == StatusCode::Ok ? 4 : static_cast<uint32_t>(status)));
        return nullptr;
    }
    // The capsule now owns the handle; if wrapping fails, the handle is closed and null is
    // returned.
    return new_handle_capsule(handle, CapsuleKind::Connection);
}

PyObject* close(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:close", &capsule)) return nullptr;
    return close_handle_capsule(capsule, CapsuleKind::Connection);
}

PyObject* describe(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    if (!PyArg_ParseTuple(args, "Os:describe", &capsule, &sql)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    // Zero-initialised, so any field the call leaves unset converts from zero.
    CStatementInfo info{};
    CallOutcome outcome =
        call_connection(*holder, [&](NativeHandle* h) { return qavelbase_describe(h, sql, &info); });
    if (outcome.status != 0) return raise_failure(outcome);
    return statement_info_to_python(info);
}

PyObject* query(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* params = nullptr;
    if (!PyArg_ParseTuple(args, "OsO:query", &capsule, &sql, &params)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    CResultSet* result = nullptr;
    CallOutcome outcome;
    {
        ConvertedParams converted;
        if (convert_params(params, converted) != 0) return nullptr;
        outcome = call_connection(*holder, [&](NativeHandle* h) {
            return qavelbase_query(h, sql, converted.values, converted.count, &result);
        });
    }
    return take_result(outcome, result);
}

// A thin wrapper: statement_write does the parsing, the call and the (changes, lastrowid,
// replayed, returning) result.
PyObject* exec(PyObject*, PyObject* args) { return statement_write(args, "OsO:exec", qavelbase_exec); }

PyObject* exec_script(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    if (!PyArg_ParseTuple(args, "Os:exec_script", &capsule, &sql)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    int64_t changes = 0;
    CallOutcome outcome = call_connection(
        *holder, [&](NativeHandle* h) { return qavelbase_exec_script(h, sql, &changes); });
    if (outcome.status != 0) return raise_failure(outcome);
    return PyLong_FromLongLong(changes);
}

PyObject* statement_parameter_name(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    unsigned int index = 0;
    if (!PyArg_ParseTuple(args, "OsI:statement_parameter_name", &capsule, &sql, &index)) return nullptr;
    HandleHolder* holder = connection_for_call(capsule);
    if (holder == nullptr) return nullptr;
    char name[kParameterNameSize];
    // Starting empty means a call that writes nothing yields "".
    name[0] = '\0';
    CallOutcome outcome = call_connection(*holder, [&](NativeHandle* h) {
        return qavelbase_statement_parameter_name(h, sql, index, name, sizeof(name));
    });
    if (outcome.status != 0) return raise_failure(outcome);
    // strnlen stops at the buffer's end, so an unterminated name decodes at most 512 bytes; bytes
    // that are not valid UTF-8 raise the interpreter's decoding error.
    return PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(strnlen(name, sizeof(name))), "strict");
}

PyObject* search(PyObject*, PyObject* args, PyObject* kwargs) {
    SearchArguments arguments;
    // The name "search" labels argument errors; the capsule comes from the parsed arguments, not
    // from a positional slot.
    if (parse_search_arguments(args, kwargs, "search", arguments) != 0) return nullptr;
    HandleHolder* holder = connection_for_call(arguments.capsule);
    if (holder == nullptr) return nullptr;
    CResultSet* result = nullptr;
    CallOutcome outcome;
    {
        // The request owns the options that the native call reads through request.options(), so
        // the call stays inside its lifetime.
        SearchRequest request;
        if (request.convert(arguments) != 0) return nullptr;
        outcome = call_connection(
            *holder, [&](NativeHandle* h) { return qavelbase_search(h, &request.options(), &result); });
    }
    return take_result(outcome, result);
}

}  // namespace qv::py
