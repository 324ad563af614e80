// Remote pools: open, close, writes, reads, search, resolve and status.
#include <cstring>

#include "python/capsules.h"
#include "python/errors.h"
#include "python/functions.h"
#include "python/params.h"
#include "python/remote_calls.h"
#include "python/results.h"
#include "python/search_options.h"

namespace qv::py {
namespace {

// The byte length an expected database id must have, and also the number of bytes copied into the
// options.
constexpr Py_ssize_t kDatabaseIdBytes = 16;

// The seeds as borrowed UTF-8 texts; the array is freed by the destructor.
struct SeedList {
    // Pointers into the UTF-8 cached by each seed str, valid while the arguments tuple is alive;
    // only the array itself is owned.
    const char** texts = nullptr;
    uint64_t count = 0;
    SeedList() = default;
    SeedList(const SeedList&) = delete;
    SeedList& operator=(const SeedList&) = delete;
    ~SeedList() { PyMem_Free(texts); }
};


// If a seed fails part way through, the array stays in `out` for the destructor to free and count
// stays 0. A seed that is not a str fails inside text_without_nul.
int convert_seeds(PyObject* seeds, SeedList& out) {
    if (!PyTuple_Check(seeds) || PyTuple_Size(seeds) < 1) {
        raise_report(argument_error("seeds must be a non-empty tuple of strings"));
        return -1;
    }
    const Py_ssize_t count = PyTuple_Size(seeds);
    out.texts = static_cast<const char**>(PyMem_Calloc(static_cast<size_t>(count), sizeof(char*)));
    if (out.texts == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        out.texts[i] = text_without_nul(PyTuple_GetItem(seeds, i));
        if (out.texts[i] == nullptr) return -1;
    }
    out.count = static_cast<uint64_t>(count);
    return 0;
}

// None leaves has_expected_database_id at the zero from the value-initialised options. Bytes
// subclasses pass the type check, while a bytearray gets a TypeError.
int convert_expected_id(PyObject* expected, CRemoteOptions& options) {
    if (expected == Py_None) return 0;
    if (!PyBytes_Check(expected)) {
        PyErr_SetString(PyExc_TypeError, "expected_database_id must be bytes or None");
        return -1;
    }
    if (PyBytes_Size(expected) != kDatabaseIdBytes) {
        raise_report(argument_error("expected_database_id must be exactly 16 bytes"));
        return -1;
    }
    std::memcpy(options.expected_database_id, PyBytes_AsString(expected), kDatabaseIdBytes);
    options.has_expected_database_id = 1;
    return 0;
}

// (changes, lastrowid, replayed) from a write, or its error.
PyObject* write_result(const CallOutcome& outcome, const CExecResult& result) {
    // result is read only when the call succeeded.
    if (outcome.status != 0) return raise_failure(outcome);
    return write_outcome_to_python(result);
}

// The result is freed on both paths, and on success only after result_to_python has copied it into
// Python objects.
PyObject* table_result(const CallOutcome& outcome, CResultSet* result) {
    if (outcome.status != 0) {
        qavelbase_result_free(result);
        return raise_failure(outcome);
    }
    PyObject* converted = result_to_python(result);
    qavelbase_result_free(result);
    return converted;
}

}  // namespace

PyObject* remote_open(PyObject*, PyObject* args) {
    PyObject* seeds = nullptr;
    const char* tls_ca = nullptr;
    const char* tls_cert = nullptr;
    const char* tls_key = nullptr;
    const char* auth_file = nullptr;
    int allow_psk = 0;
    Py_ssize_t pool_size = 0;
    unsigned long long connect_timeout_ms = 0;
    unsigned long long operation_timeout_ms = 0;
    PyObject* expected = nullptr;
    unsigned long long write_queue_timeout_ms = 0;
    // z accepts None as nullptr for the four TLS and auth paths, p takes the truth of any value, n
    // takes a Py_ssize_t, and K takes unsigned 64-bit values without overflow checking. That makes
    // eleven arguments in all, the last being write_queue_timeout_ms.
    if (!PyArg_ParseTuple(args, "OzzzzpnKKOK:remote_open", &seeds, &tls_ca, &tls_cert, &tls_key, &auth_file,
                          &allow_psk, &pool_size, &connect_timeout_ms, &operation_timeout_ms, &expected,
                          &write_queue_timeout_ms))
        return nullptr;
    CRemoteOptions options{};
    SeedList seed_list;
    if (convert_seeds(seeds, seed_list) != 0) return nullptr;
    options.seeds = seed_list.texts;
    options.seed_count = seed_list.count;
    options.tls_ca = tls_ca;
    options.tls_cert = tls_cert;
    options.tls_key = tls_key;
    options.auth_file = auth_file;
    options.allow_psk = allow_psk != 0 ? 1 : 0;
    // Any size below 1 becomes 0: -5 and 0 both pass 0, while 8 passes 8.
    options.pool_size = pool_size < 1 ? 0 : static_cast<uint64_t>(pool_size);
    options.connect_timeout_ms = connect_timeout_ms;
    options.operation_timeout_ms = operation_timeout_ms;
    if (convert_expected_id(expected, options) != 0) return nullptr;
    options.write_queue_timeout_ms = write_queue_timeout_ms;

    NativeHandle* handle = nullptr;
    StatusCode status;
    // The interpreter lock is released while the pool opens so other Python threads can run;
    // `options` points only into objects held by the arguments, which stay alive.
    Py_BEGIN_ALLOW_THREADS
    status = qavelbase_remote_open(&options, &handle);
    Py_END_ALLOW_THREADS
    if (handle == nullptr) {
        raise_report(remote_open_failure(status == StatusCode::Ok ? 4 : static_cast<uint32_t>(status)));
        return nullptr;
    }
    return new_handle_capsule(handle, CapsuleKind::Remote);
}

PyObject* remote_close(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:remote_close", &capsule)) return nullptr;
    return close_handle_capsule(capsule, CapsuleKind::Remote);
}

PyObject* remote_exec(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* params = nullptr;
    if (!PyArg_ParseTuple(args, "OsO:remote_exec", &capsule, &sql, &params)) return nullptr;
    // nullptr means the capsule was refused, with the exception already set.
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    CExecResult result{};
    CallOutcome outcome;
    {
        ConvertedParams converted;
        if (convert_params(params, converted) != 0) return nullptr;
        outcome = call_remote(*holder, [&](NativeHandle* h) {
            return qavelbase_remote_exec(h, sql, converted.values, converted.count, &result);
        });
    }
    return write_result(outcome, result);
}

PyObject* remote_exec_batch(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* rows = nullptr;
    if (!PyArg_ParseTuple(args, "OsO:remote_exec_batch", &capsule, &sql, &rows)) return nullptr;
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    CExecResult result{};
    CallOutcome outcome;
    {
        ConvertedParams converted;
        uint64_t width = 0;
        uint64_t row_count = 0;
        // width and row_count come back from the conversion and tell the pool how to read the flat
        // row-major array.
        if (convert_batch_rows(rows, converted, width, row_count) != 0) return nullptr;
        outcome = call_remote(*holder, [&](NativeHandle* h) {
            return qavelbase_remote_exec_batch(h, sql, converted.values, width, row_count, &result);
        });
    }
    return write_result(outcome, result);
}

PyObject* remote_query(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    const char* sql = nullptr;
    PyObject* params = nullptr;
    int level = 0;
    unsigned long long freshness_ms = 0;
    // level is read as an int and freshness_ms as an unsigned 64-bit value, and both reach the
    // pool unchanged.
    if (!PyArg_ParseTuple(args, "OsOiK:remote_query", &capsule, &sql, &params, &level, &freshness_ms))
        return nullptr;
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    CResultSet* result = nullptr;
    CallOutcome outcome;
    {
        ConvertedParams converted;
        if (convert_params(params, converted) != 0) return nullptr;
        outcome = call_remote(*holder, [&](NativeHandle* h) {
            return qavelbase_remote_query(h, sql, converted.values, converted.count, level, freshness_ms, &result);
        });
    }
    return table_result(outcome, result);
}

PyObject* remote_search(PyObject*, PyObject* args, PyObject* kwargs) {
    SearchArguments arguments;
    // The parsed arguments carry the capsule as well as the read level and freshness that are
    // passed to the pool below.
    if (parse_search_arguments(args, kwargs, "search", arguments) != 0) return nullptr;
    HandleHolder* holder = shared_handle_for_call(arguments.capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    CResultSet* result = nullptr;
    CallOutcome outcome;
    {
        SearchRequest request;
        // request must outlive the native call because the pool is given a pointer to
        // request.options().
        if (request.convert(arguments) != 0) return nullptr;
        outcome = call_remote(*holder, [&](NativeHandle* h) {
            return qavelbase_remote_search(h, &request.options(), arguments.level, arguments.freshness_ms, &result);
        });
    }
    return table_result(outcome, result);
}

PyObject* remote_resolve_pending(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:remote_resolve_pending", &capsule)) return nullptr;
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    CExecResult result{};
    CallOutcome outcome =
        call_remote(*holder, [&](NativeHandle* h) { return qavelbase_remote_resolve_pending(h, &result); });
    if (outcome.status != 0) return raise_failure(outcome);
    // Only changes and replayed are returned; the row id in result is not used here.
    return Py_BuildValue("(LO)", static_cast<long long>(result.changes), result.replayed != 0 ? Py_True : Py_False);
}

PyObject* remote_status_json(PyObject*, PyObject* args) {
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "O:remote_status_json", &capsule)) return nullptr;
    HandleHolder* holder = shared_handle_for_call(capsule, CapsuleKind::Remote);
    if (holder == nullptr) return nullptr;
    char* text = nullptr;
    CallOutcome outcome = call_remote(*holder, [&](NativeHandle* h) { return qavelbase_remote_status_json(h, &text); });
    // text is freed on the failure path here, and on success by library_text_to_python, which also
    // turns a null text into an empty str.
    if (outcome.status != 0) {
        qavelbase_string_free(text);
        return raise_failure(outcome);
    }
    return library_text_to_python(text);
}

}  // namespace qv::py
