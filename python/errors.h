// The module's one exception type, _QvError, and raising it.
#pragma once

#include <Python.h>

#include <cstdint>

#include "python/error_rules.h"

namespace qv::py {

// Creates the exception type, keeps it as the type every later raise uses
// (replacing one from an earlier import), and adds it to the module.
// 0, or -1 with an error pending.
int add_error_type(PyObject* module);

// Leaves an error pending: the _QvError carrying code, category and message,
// or whatever error stopped it from being built (a message that is not valid
// UTF-8 surfaces as the interpreter's decoding error).
void raise_native_error(uint32_t code, uint32_t category, const char* message);
void raise_report(const ErrorReport& report);

}  // namespace qv::py
