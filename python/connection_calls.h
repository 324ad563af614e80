// The shapes that several functions on a local connection share: parse,
// check the capsule, convert, one native call, the result or the error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/api/qavelbase.h"

namespace qv::py {

using PlainCall = StatusCode (*)(NativeHandle*);
using IndexCall = StatusCode (*)(NativeHandle*, uint32_t);
using CountCall = StatusCode (*)(NativeHandle*, int64_t*);
using StatementWrite = StatusCode (*)(NativeHandle*, const char*, const CValue*, uint64_t,
                                      CExecResult*, CResultSet**);

// (capsule) -> None.
PyObject* plain_call(PyObject* args, const char* format, PlainCall call);
// (capsule, index) -> None.
PyObject* index_call(PyObject* args, const char* format, IndexCall call);
// (capsule) -> a count.
PyObject* count_call(PyObject* args, const char* format, CountCall call);
// (capsule, sql, params) -> (changes, lastrowid, replayed, returning).
PyObject* statement_write(PyObject* args, const char* format, StatementWrite call);

}  // namespace qv::py
