/*
 * Holds the module's one exception type and raises it. add_error_type creates the type at import
 * and records it for every later raise. raise_native_error builds an instance from the message,
 * attaches code, category and message attributes, and leaves it as the pending error; a failure at
 * any step leaves that step's error pending instead.
 */
#include "python/errors.h"

namespace qv::py {
namespace {

// The module keeps no other state: everything else lives in capsules.
PyObject* error_type = nullptr;

}  // namespace

// Returns 0, or -1 with the interpreter's error pending.
int add_error_type(PyObject* module) {
    PyObject* type = PyErr_NewExceptionWithDoc(
        "qvbase._qvbase._QvError", "Native qavelbase error carrying code, category, and message.",
        nullptr, nullptr);
    if (type == nullptr) return -1;
    // The earlier type is released only after the new one is recorded, so error_type never points
    // at a freed type.
    PyObject* previous = error_type;
    error_type = type;
    Py_XDECREF(previous);
    // The module gets its own reference, while error_type keeps the one from creation.
    return PyModule_AddObjectRef(module, "_QvError", type);
}

void raise_native_error(uint32_t code, uint32_t category, const char* message) {
    // Reached only if a raise happens before add_error_type succeeded.
    if (error_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "qvbase._qvbase is not initialised");
        return;
    }
    PyObject* arg = PyUnicode_FromString(message);
    if (arg == nullptr) return;
    PyObject* error = PyObject_CallFunctionObjArgs(error_type, arg, nullptr);
    Py_DECREF(arg);
    if (error == nullptr) return;
    PyObject* code_obj = PyLong_FromUnsignedLong(code);
    // Each object is built only if the one before it was; on any failure that step's error stays
    // pending.
    PyObject* category_obj = code_obj != nullptr ? PyLong_FromUnsignedLong(category) : nullptr;
    PyObject* message_obj = category_obj != nullptr ? PyUnicode_FromString(message) : nullptr;
    if (message_obj != nullptr && PyObject_SetAttrString(error, "code", code_obj) == 0 &&
        PyObject_SetAttrString(error, "category", category_obj) == 0 &&
        PyObject_SetAttrString(error, "message", message_obj) == 0) {
        // PyErr_SetObject takes its own reference to the instance, so releasing it below is
        // balanced.
        PyErr_SetObject(error_type, error);
    }
    Py_XDECREF(code_obj);
    Py_XDECREF(category_obj);
    Py_XDECREF(message_obj);
    Py_DECREF(error);
}

void raise_report(const ErrorReport& report) {
    raise_native_error(report.code, report.category, report.message);
}

}  // namespace qv::py
