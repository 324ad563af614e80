// Every module function with its calling convention and docstring, in one
// place.
#include "python/functions.h"

namespace qv::py {

PyMethodDef module_functions[] = {
    {"version", version, METH_NOARGS, "version() -> str\n\nReturn the native qavelbase version string."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qv::py
