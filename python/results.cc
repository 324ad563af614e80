/*
 * Copies native result sets and write outcomes into Python tuples. result_to_python builds (column
 * names, rows) by reading the column count and then every cell, one at a time, through
 * qavelbase_result_cell. exec_outcome_to_python and write_outcome_to_python turn a write's outcome
 * into (changes, lastrowid, replayed) plus, for the former, the returning rows. Values are copied,
 * so callers may free the native result right after; exec_outcome_to_python and
 * library_text_to_python free what they are given themselves.
 */
#include "python/results.h"

#include "engine/api/c_value.h"
#include "python/error_rules.h"
#include "python/errors.h"

namespace qv::py {
namespace {

// Type codes map 0 to None, 1 to int, 2 to float, 3 to str and 4 to bytes. Any other code, or a
// cell index the library rejects, becomes an argument error.
PyObject* cell_to_python(const CResultSet* result, uint64_t row, uint64_t column) {
    CValue cell{};
    if (qavelbase_result_cell(result, row, column, &cell) != StatusCode::Ok) {
        raise_report(argument_error("result cell index out of bounds"));
        return nullptr;
    }
    const char* bytes = reinterpret_cast<const char*>(cell.data);
    auto length = static_cast<Py_ssize_t>(cell.length);
    switch (cell.type) {
        case 0: return Py_NewRef(Py_None);
        case 1: return PyLong_FromLongLong(cell.integer);
        case 2: return PyFloat_FromDouble(cell.real);
        case 3: {
            PyObject* text = PyUnicode_DecodeUTF8(bytes, length, "strict");
            // Only a decode error is replaced by the invalid-text report; other errors, such as
            // running out of memory, pass through unchanged.
            if (text == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
                PyErr_Clear();
                raise_report(invalid_text_cell());
            }
            return text;
        }
        case 4: return PyBytes_FromStringAndSize(bytes, length);
        default: break;
    }
    raise_report(argument_error("unknown result value type"));
    return nullptr;
}

PyObject* column_names(const CResultSet* result) {
    uint64_t count = qavelbase_result_column_count(result);
    PyObject* columns = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (columns == nullptr) return nullptr;
    for (uint64_t i = 0; i < count; ++i) {
        const char* name = qavelbase_result_column_name(result, i);
        PyObject* text = PyUnicode_FromString(name != nullptr ? name : "");
        // PyTuple_SetItem takes the reference to text even when it fails, so only the tuple is
        // released. A null name becomes an empty str.
        if (text == nullptr || PyTuple_SetItem(columns, static_cast<Py_ssize_t>(i), text) != 0) {
            Py_DECREF(columns);
            return nullptr;
        }
    }
    return columns;
}

// Each row is placed in `rows` before its cells are filled, so one release
// of `rows` frees everything on failure.
PyObject* row_tuples(const CResultSet* result, uint64_t width) {
    uint64_t count = qavelbase_result_row_count(result);
    PyObject* rows = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (rows == nullptr) return nullptr;
    for (uint64_t r = 0; r < count; ++r) {
        PyObject* row = PyTuple_New(static_cast<Py_ssize_t>(width));
        if (row == nullptr || PyTuple_SetItem(rows, static_cast<Py_ssize_t>(r), row) != 0) {
            Py_DECREF(rows);
            return nullptr;
        }
        for (uint64_t c = 0; c < width; ++c) {
            PyObject* cell = cell_to_python(result, r, c);
            if (cell == nullptr || PyTuple_SetItem(row, static_cast<Py_ssize_t>(c), cell) != 0) {
                Py_DECREF(rows);
                return nullptr;
            }
        }
    }
    return rows;
}

}  // namespace

PyObject* result_to_python(const CResultSet* result) {
    PyObject* columns = column_names(result);
    if (columns == nullptr) return nullptr;
    // The width comes from the column count, so every row tuple has one cell per column, and zero
    // rows give an empty rows tuple.
    PyObject* rows = row_tuples(result, qavelbase_result_column_count(result));
    if (rows == nullptr) {
        Py_DECREF(columns);
        return nullptr;
    }
    // PyTuple_Pack takes its own references, so the local ones are dropped whether or not it
    // succeeds.
    PyObject* pair = PyTuple_Pack(2, columns, rows);
    Py_DECREF(columns);
    Py_DECREF(rows);
    return pair;
}

PyObject* exec_outcome_to_python(const CExecResult& outcome, CResultSet* returning) {
    PyObject* rows = Py_NewRef(Py_None);
    // returning is freed as soon as it is converted, even when conversion fails; without returning
    // rows, the fourth element is None.
    if (returning != nullptr) {
        Py_DECREF(rows);
        rows = result_to_python(returning);
        qavelbase_result_free(returning);
        if (rows == nullptr) return nullptr;
    }
    PyObject* lastrowid =
        outcome.has_rowid != 0 ? PyLong_FromLongLong(outcome.last_insert_rowid) : Py_NewRef(Py_None);
    if (lastrowid == nullptr) {
        Py_DECREF(rows);
        return nullptr;
    }
    // The O codes add their own references, so lastrowid and rows are released after building,
    // whether or not building succeeded.
    PyObject* tuple = Py_BuildValue("(LOOO)", static_cast<long long>(outcome.changes), lastrowid,
                                    outcome.replayed != 0 ? Py_True : Py_False, rows);
    Py_DECREF(lastrowid);
    Py_DECREF(rows);
    return tuple;
}

PyObject* write_outcome_to_python(const CExecResult& outcome) {
    PyObject* lastrowid =
        outcome.has_rowid != 0 ? PyLong_FromLongLong(outcome.last_insert_rowid) : Py_NewRef(Py_None);
    if (lastrowid == nullptr) return nullptr;
    PyObject* tuple = Py_BuildValue("(LOO)", static_cast<long long>(outcome.changes), lastrowid,
                                    outcome.replayed != 0 ? Py_True : Py_False);
    Py_DECREF(lastrowid);
    return tuple;
}

PyObject* library_text_to_python(char* text) {
    PyObject* converted = PyUnicode_FromString(text != nullptr ? text : "");
    qavelbase_string_free(text);
    return converted;
}

PyObject* statement_info_to_python(const CStatementInfo& info) {
    return Py_BuildValue("(IIOO)", static_cast<unsigned int>(info.parameter_count),
                         static_cast<unsigned int>(info.column_count),
                         info.read_only != 0 ? Py_True : Py_False,
                         info.has_tail != 0 ? Py_True : Py_False);
}

}  // namespace qv::py
