/*
 * Turns Python argument tuples into the CValue arrays that native calls take, either for one
 * statement or for a batch laid out row by row. ConvertedParams owns both arrays and every buffer
 * view taken from bytes-like values. Its destructor, or release() on any failure, gives them back,
 * so each converter leaves `out` empty when it returns -1. str values and NUL-checked texts point
 * into the UTF-8 copy that CPython caches inside the str object, so they stay valid only while the
 * tuple holding them is alive.
 */
#include "python/params.h"

#include <cstring>

#include "python/error_rules.h"
#include "python/errors.h"

namespace qv::py {

// strlen stops at the first NUL while length counts every byte, so the two differ only when the
// text holds a NUL: "a\0b" has length 3 but strlen 1.
const char* text_without_nul(PyObject* text) {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &length);
    if (utf8 == nullptr) return nullptr;
    if (std::strlen(utf8) != static_cast<size_t>(length)) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return utf8;
}
namespace {

// Only the first `taken` views were acquired, so only they are released. Resetting every field
// makes a second release, such as the destructor after a failure, do nothing.
void release(ConvertedParams& params) {
    for (uint64_t i = 0; i < params.taken; ++i) PyBuffer_Release(&params.buffers[i]);
    PyMem_Free(params.values);
    PyMem_Free(params.buffers);
    params.values = nullptr;
    params.buffers = nullptr;
    params.taken = 0;
    params.count = 0;
}

bool is_blob(PyObject* value) {
    return PyBytes_Check(value) || PyByteArray_Check(value) || Py_IS_TYPE(value, &PyMemoryView_Type);
}

int convert_param_value(PyObject* value, CValue& out, ConvertedParams& params) {
    out = CValue{};
    if (value == Py_None) return 0;
    if (PyBool_Check(value)) {
        out.type = 1;
        out.integer = value == Py_True ? 1 : 0;
        return 0;
    }
    if (PyLong_Check(value)) {
        // Integers outside the signed 64-bit range raise OverflowError. Because -1 is also a legal
        // value, the error flag decides whether the call failed.
        long long integer = PyLong_AsLongLong(value);
        if (integer == -1 && PyErr_Occurred()) return -1;
        out.type = 1;
        out.integer = integer;
        return 0;
    }
    if (PyFloat_Check(value)) {
        double real = PyFloat_AsDouble(value);
        if (real == -1.0 && PyErr_Occurred()) return -1;
        out.type = 2;
        out.real = real;
        return 0;
    }
    if (PyUnicode_Check(value)) {
        Py_ssize_t length = 0;
        const char* text = PyUnicode_AsUTF8AndSize(value, &length);
        if (text == nullptr) return -1;
        out.type = 3;
        out.data = reinterpret_cast<const uint8_t*>(text);
        out.length = static_cast<uint64_t>(length);
        return 0;
    }
    if (is_blob(value)) {
        // The view goes into the next free slot, and taken grows only after PyObject_GetBuffer
        // succeeds, so a failed view is never released. PyBUF_SIMPLE refuses memoryviews that are
        // not contiguous.
        Py_buffer& view = params.buffers[params.taken];
        if (PyObject_GetBuffer(value, &view, PyBUF_SIMPLE) != 0) return -1;
        ++params.taken;
        out.type = 4;
        out.data = static_cast<const uint8_t*>(view.buf);
        out.length = static_cast<uint64_t>(view.len);
        return 0;
    }
    raise_report(argument_error(
        "unsupported parameter type; supported types are None, bool, int, float, str, bytes, "
        "bytearray, and contiguous memoryview"));
    return -1;
}

}  // namespace

ConvertedParams::~ConvertedParams() { release(*this); }

int convert_params(PyObject* params, ConvertedParams& out) {
    if (!PyTuple_Check(params)) {
        raise_report(argument_error("parameters must be passed as a tuple"));
        return -1;
    }
    Py_ssize_t count = PyTuple_Size(params);
    // An empty tuple leaves both arrays null and count at 0.
    if (count == 0) return 0;
    auto n = static_cast<size_t>(count);
    out.values = static_cast<CValue*>(PyMem_Calloc(n, sizeof(CValue)));
    out.buffers = static_cast<Py_buffer*>(PyMem_Calloc(n, sizeof(Py_buffer)));
    if (out.values == nullptr || out.buffers == nullptr) {
        release(out);
        PyErr_NoMemory();
        return -1;
    }
    out.count = n;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (convert_param_value(PyTuple_GetItem(params, i), out.values[i], out) != 0) {
            release(out);
            return -1;
        }
    }
    return 0;
}

int convert_batch_rows(PyObject* rows, ConvertedParams& out, uint64_t& width, uint64_t& row_count) {
    if (!PyTuple_Check(rows) || PyTuple_Size(rows) < 1 || !PyTuple_Check(PyTuple_GetItem(rows, 0))) {
        raise_report(argument_error("batch rows must be a non-empty tuple of tuples"));
        return -1;
    }
    const Py_ssize_t count = PyTuple_Size(rows);
    const Py_ssize_t row_width = PyTuple_Size(PyTuple_GetItem(rows, 0));
    // Guards count * row_width against Py_ssize_t overflow and reports an overflow as a memory
    // error.
    if (row_width > 0 && count > PY_SSIZE_T_MAX / row_width) {
        PyErr_NoMemory();
        return -1;
    }
    const auto cells = static_cast<size_t>(count * row_width);
    if (cells > 0) {
        out.values = static_cast<CValue*>(PyMem_Calloc(cells, sizeof(CValue)));
        out.buffers = static_cast<Py_buffer*>(PyMem_Calloc(cells, sizeof(Py_buffer)));
        if (out.values == nullptr || out.buffers == nullptr) {
            release(out);
            PyErr_NoMemory();
            return -1;
        }
        out.count = cells;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* row = PyTuple_GetItem(rows, i);
        if (!PyTuple_Check(row) || PyTuple_Size(row) != row_width) {
            release(out);
            raise_report(argument_error("batch rows must all have the same length"));
            return -1;
        }
        for (Py_ssize_t j = 0; j < row_width; ++j) {
            // Cells are stored row-major: with 3 rows of width 2, row 2 column 1 lands at index 2
            // * 2 + 1 = 5 of 6.
            if (convert_param_value(PyTuple_GetItem(row, j), out.values[i * row_width + j], out) != 0) {
                release(out);
                return -1;
            }
        }
    }
    width = static_cast<uint64_t>(row_width);
    row_count = static_cast<uint64_t>(count);
    return 0;
}

}  // namespace qv::py
