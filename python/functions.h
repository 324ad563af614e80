// The module's functions, one group per file; function_table.cc lists them.
#pragma once

#include <Python.h>

namespace qv::py {

// info_functions.cc
PyObject* version(PyObject* module, PyObject* unused);

// The module's function table, ended by an empty entry.
extern PyMethodDef module_functions[];

}  // namespace qv::py
