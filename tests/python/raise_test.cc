// The module's own code in an embedded interpreter: the exception type that
// module_exec installs and what raise_native_error leaves pending.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "python/errors.h"

// The module's init function, declared with C linkage so the test can call it directly. It returns
// its PyModuleDef (multi-phase initialisation), which import_module casts back.
extern "C" PyObject* PyInit__qvbase(void);

namespace qv::py {
namespace {

class Embedded : public testing::Test {
protected:
    // One interpreter serves every test in the suite, so anything the module installs there
    // carries from test to test. The 0 skips installing signal handlers.
    static void SetUpTestSuite() { Py_InitializeEx(0); }
    // Py_FinalizeEx returns non-zero when flushing buffered data fails at shutdown.
    static void TearDownTestSuite() { ASSERT_EQ(Py_FinalizeEx(), 0); }

    // Creates and executes the module as an import would.
    static PyObject* import_module() {
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__qvbase());
        // PyModule_FromDefAndSpec needs only a spec with a name attribute, which the
        // SimpleNamespace built in __main__ supplies.
        PyObject* spec = PyRun_String("__import__('types').SimpleNamespace(name='qvbase._qvbase')",
                                      Py_eval_input, globals(), nullptr);
        if (spec == nullptr) return nullptr;
        PyObject* module = PyModule_FromDefAndSpec(def, spec);
        Py_DECREF(spec);
        if (module == nullptr) return nullptr;
        // The exec step is what installs _QvError. On failure the Python error stays set, which
        // SubInterpreterImportFails reads after the null return.
        if (PyModule_ExecDef(module, def) != 0) {
            Py_DECREF(module);
            return nullptr;
        }
        return module;
    }

    static PyObject* globals() {
        // PyImport_AddModule and PyModule_GetDict both return borrowed references, so callers
        // never release the dict.
        PyObject* main = PyImport_AddModule("__main__");
        return PyModule_GetDict(main);
    }

    // The pending exception, normalised, and the error indicator cleared.
    static PyObject* take_exception() {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // PyErr_Fetch may hand back an unnormalised value (raw args or null). Normalising makes it
        // an exception instance. The caller owns the returned reference.
        PyErr_NormalizeException(&type, &value, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        return value;
    }

    static std::string text(PyObject* o) {
        PyObject* s = PyObject_Str(o);
        // PyUnicode_AsUTF8 points into s's buffer, so the text is copied into out before s is
        // released.
        std::string out = s != nullptr ? PyUnicode_AsUTF8(s) : "<str failed>";
        Py_XDECREF(s);
        return out;
    }

    static PyObject* attr(PyObject* o, const char* name) {
        // Returns a new reference or null. The failure is recorded without stopping the test,
        // which is why callers release with Py_XDECREF.
        PyObject* a = PyObject_GetAttrString(o, name);
        EXPECT_NE(a, nullptr) << name;
        return a;
    }
};

TEST_F(Embedded, RaisedErrorCarriesCodeCategoryAndMessage) {
    PyObject* module = import_module();
    ASSERT_NE(module, nullptr);
    PyObject* error_type = attr(module, "_QvError");
    struct Case {
        uint32_t code, category;
        const char* message;
    };
    // The cases cover multibyte UTF-8, an empty message with a zero code and category, and
    // UINT32_MAX to show that the code comes back as the full unsigned value.
    const Case cases[] = {
        {2, 4, "connection handle is closed"},
        {1, 9, "UNIQUE constraint failed: t.id"},
        {4, 7, "caf\xC3\xA9 \xE2\x9C\x93"},
        {0, 0, ""},
        {UINT32_MAX, 10, "largest code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        raise_native_error(c.code, c.category, c.message);
        ASSERT_NE(PyErr_Occurred(), nullptr);
        // Must run before take_exception, which clears the error indicator.
        EXPECT_TRUE(PyErr_ExceptionMatches(error_type));
        PyObject* e = take_exception();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(PyObject_IsInstance(e, PyExc_Exception), 1);
        PyObject* code = attr(e, "code");
        PyObject* category = attr(e, "category");
        PyObject* message = attr(e, "message");
        PyObject* args = attr(e, "args");
        EXPECT_EQ(PyLong_AsUnsignedLong(code), c.code);
        EXPECT_EQ(PyLong_AsUnsignedLong(category), c.category);
        EXPECT_EQ(text(message), c.message);
        EXPECT_EQ(text(e), c.message);  // str() of the error is its message
        // args is a one-tuple holding the message, as Exception(message) would give.
        ASSERT_TRUE(PyTuple_Check(args));
        ASSERT_EQ(PyTuple_Size(args), 1);
        // PyTuple_GetItem returns a borrowed reference, so the item is not released.
        EXPECT_EQ(text(PyTuple_GetItem(args, 0)), c.message);
        Py_XDECREF(code);
        Py_XDECREF(category);
        Py_XDECREF(message);
        Py_XDECREF(args);
        Py_DECREF(e);
    }
    Py_DECREF(error_type);
    Py_DECREF(module);
}

TEST_F(Embedded, MessageThatIsNotUtf8SurfacesAsTheDecodingError) {
    PyObject* module = import_module();
    ASSERT_NE(module, nullptr);
    // 0xFF never occurs in UTF-8, so converting the message fails. That decoding error is left
    // pending instead of _QvError.
    raise_native_error(1, 9, "bad \xFF byte");
    ASSERT_NE(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_UnicodeDecodeError));
    PyErr_Clear();
    Py_DECREF(module);
}

TEST_F(Embedded, ImportingAfreshReplacesTheType) {
    PyObject* first = import_module();
    // Each exec installs a new type and raise_native_error uses the newest one, so the first
    // module's type no longer matches.
    PyObject* second = import_module();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    PyObject* old_type = attr(first, "_QvError");
    PyObject* new_type = attr(second, "_QvError");
    EXPECT_NE(old_type, new_type);
    raise_native_error(2, 4, "x");
    EXPECT_TRUE(PyErr_ExceptionMatches(new_type));
    EXPECT_FALSE(PyErr_ExceptionMatches(old_type));
    PyErr_Clear();
    Py_DECREF(old_type);
    Py_DECREF(new_type);
    Py_DECREF(first);
    Py_DECREF(second);
}

TEST_F(Embedded, SubInterpreterImportFails) {
    PyObject* module = import_module();
    ASSERT_NE(module, nullptr);
    PyObject* main_type = attr(module, "_QvError");
    PyThreadState* main_state = PyThreadState_Get();
    // The new interpreter's thread state becomes current, so import_module below runs inside it
    // and is refused with ImportError.
    PyThreadState* sub = Py_NewInterpreter();
    ASSERT_NE(sub, nullptr);
    PyObject* refused = import_module();
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ImportError));
    PyErr_Clear();
    Py_EndInterpreter(sub);
    // Py_EndInterpreter leaves no current thread state, so the main one is swapped back before
    // calling into Python again.
    PyThreadState_Swap(main_state);
    // The refused import left the main interpreter's type in place.
    raise_native_error(2, 4, "x");
    EXPECT_TRUE(PyErr_ExceptionMatches(main_type));
    PyErr_Clear();
    Py_DECREF(main_type);
    Py_DECREF(module);
}

}  // namespace
}  // namespace qv::py

// The interpreter itself does not free everything at finalisation (and the
// module keeps its exception type for the life of the process, by design), so
// leaks inside the interpreter are not this code's; ours are still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3\n"; }
