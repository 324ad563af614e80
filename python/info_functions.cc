// Functions that read the library itself and touch no handle.
#include "engine/api/qavelbase.h"
#include "python/functions.h"

namespace qv::py {

// A static text: no reason to release the interpreter lock.
PyObject* version(PyObject*, PyObject*) { return PyUnicode_FromString(qavelbase_version()); }

}  // namespace qv::py
