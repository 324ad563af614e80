// Statement parameters: a tuple of Python values turned into the CValue array
// of one native call, borrowing the objects' memory until the call returns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/api/c_value.h"

namespace qv::py {

struct ConvertedParams {
    CValue* values = nullptr;      // one per parameter; null when there are none
    Py_buffer* buffers = nullptr;  // the buffer views taken, in order
    uint64_t taken = 0;
    uint64_t count = 0;

    ConvertedParams() = default;
    ConvertedParams(const ConvertedParams&) = delete;
    ConvertedParams& operator=(const ConvertedParams&) = delete;
    // Gives back the buffer views and frees both arrays.
    ~ConvertedParams();
};

// 0, or -1 with an error pending and `out` empty. The tuple (kept alive by
// the call's arguments) must outlive the native call.
// The UTF-8 text of a str, refused with ValueError when it holds a NUL byte
// (which would cut it short); nullptr with the exception set on failure.
const char* text_without_nul(PyObject* text);

int convert_params(PyObject* params, ConvertedParams& out);

// The rows of a batch, row-major into `out`, every row as wide as the first.
// 0, or -1 with an error pending and `out` empty.
int convert_batch_rows(PyObject* rows, ConvertedParams& out, uint64_t& width, uint64_t& row_count);

}  // namespace qv::py
