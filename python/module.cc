// Placeholder until the module proper lands.
#include <Python.h>

static PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString("0.7.0"); }

static PyMethodDef methods[] = {
    {"version", version, METH_NOARGS, "Return the library version string."},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "qvbase._qvbase", nullptr, 0, methods,
                                 nullptr, nullptr, nullptr, nullptr};

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qvbase(void) {
    return PyModuleDef_Init(&module_def);
}
