// The extension module qvbase._qvbase: multi-phase initialisation, so that
// loading the library runs none of our code and importing creates only the
// exception type.
#include <Python.h>

#include "python/errors.h"
#include "python/functions.h"

namespace qv::py {
namespace {

// The multiple-interpreters slot and its "not supported" value. CPython 3.11
// knows neither and refuses a module that names the slot, so it is added only
// on 3.12 and later; on 3.11 module_exec refuses sub-interpreters itself.
constexpr int kMultipleInterpretersSlot = 3;
void* const kMultipleInterpretersNotSupported = nullptr;
constexpr unsigned long kFirstVersionWithSlot = 0x030C0000;

int module_exec(PyObject* module) {
    // The stable ABI has no handle on the main interpreter, but its id is
    // always 0.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError,
                        "module qvbase._qvbase does not support loading in subinterpreters");
        return -1;
    }
    return add_error_type(module);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},  // the multiple-interpreters slot, on interpreters that know it
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qvbase._qvbase",
    "Thin native binding over the qavelbase C ABI.",
    0,
    module_functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace qv::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qvbase(void) {
    using namespace qv::py;
    if (Py_Version >= kFirstVersionWithSlot) {
        slots[1] = {kMultipleInterpretersSlot, kMultipleInterpretersNotSupported};
    }
    return PyModuleDef_Init(&module_def);
}
