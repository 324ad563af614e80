// Every module function with its calling convention and docstring, in one
// place.
#include "python/functions.h"

namespace qv::py {
namespace {

// The table's slot holds the two-argument form; search takes keywords too.
PyCFunction with_keywords(PyObject* (*function)(PyObject*, PyObject*, PyObject*)) {
    // The double cast goes through void (*)(), the generic function-pointer type, so a
    // three-argument function can sit in the two-argument slot. Because the entry also carries
    // METH_KEYWORDS, CPython calls the pointer with its real signature (module, positional tuple,
    // keyword dict), so the stored type is never the one used for the call. If this wrapper were
    // paired with an entry lacking METH_KEYWORDS, CPython would call a three-parameter function
    // with only two arguments.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace

// Each entry pairs the name seen from Python with its C function, the calling convention and the
// text shown as __doc__. The flags must agree with each declared signature. METH_VARARGS functions
// receive the positional arguments as a tuple. METH_NOARGS, used only by version, passes nullptr
// as the second argument. METH_VARARGS | METH_KEYWORDS entries get a keyword dict as a third
// argument, which is nullptr when no keywords were given. CPython stops at the first entry whose
// name is null, so new functions must go before the all-null entry.
PyMethodDef module_functions[] = {
    {"open", open, METH_VARARGS, "open(path) -> capsule\n\nOpen or create a qavelbase data directory."},
    {"close", close, METH_VARARGS, "close(capsule)\n\nClose the native handle; idempotent."},
    {"version", version, METH_NOARGS, "version() -> str\n\nReturn the native qavelbase version string."},
    {"describe", describe, METH_VARARGS,
     "describe(capsule, sql) -> (parameter_count, column_count, read_only, has_tail)"},
    {"query", query, METH_VARARGS, "query(capsule, sql, params) -> (columns, rows)"},
    {"exec", exec, METH_VARARGS, "exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)"},
    {"exec_script", exec_script, METH_VARARGS, "exec_script(capsule, sql) -> changes"},
    {"begin", begin, METH_VARARGS, "begin(capsule) -> transaction capsule"},
    {"tx_exec", tx_exec, METH_VARARGS, "tx_exec(txcapsule, sql, params)\n\nQueue one statement."},
    {"tx_commit", tx_commit, METH_VARARGS, "tx_commit(txcapsule) -> changes\n\nCommit the batch atomically."},
    {"tx_close", tx_close, METH_VARARGS, "tx_close(txcapsule)\n\nRelease the transaction; idempotent."},
    {"session_open", session_open, METH_VARARGS, "session_open(capsule) -> session id"},
    {"exec_idempotent", exec_idempotent, METH_VARARGS,
     "exec_idempotent(capsule, session, sequence, sql) -> (changes, replayed)"},
    {"snapshot", snapshot, METH_VARARGS, "snapshot(capsule)"},
    {"backup", backup, METH_VARARGS, "backup(capsule, path)"},
    {"integrity_check", integrity_check, METH_VARARGS, "integrity_check(capsule)"},
    {"expire_sessions", expire_sessions, METH_VARARGS, "expire_sessions(capsule, retain) -> expired count"},
    {"search", with_keywords(search), METH_VARARGS | METH_KEYWORDS,
     "search(capsule, **options) -> (columns, rows)"},
    {"cluster_open", cluster_open, METH_VARARGS,
     "cluster_open(directory, node_id, members, cluster_id, auth_file, tls_cert, tls_key, tls_ca, "
     "startup_timeout_ms, allow_psk) -> cluster capsule"},
    {"cluster_close", cluster_close, METH_VARARGS, "cluster_close(capsule)\n\nStop the member and join its thread."},
    {"cluster_state", cluster_state, METH_VARARGS, "cluster_state(capsule) -> (state, failure)\n\nRead local lifecycle state."},
    {"cluster_call", cluster_call, METH_VARARGS,
     "cluster_call(capsule, request, leader) -> str\n\nIssue one hosted-member RPC."},
    {"remote_open", remote_open, METH_VARARGS,
     "remote_open(seeds, tls_ca, tls_cert, tls_key, auth_file, allow_psk, pool_size, connect_timeout_ms, "
     "operation_timeout_ms, expected_database_id) -> remote capsule"},
    {"remote_close", remote_close, METH_VARARGS, "remote_close(capsule)\n\nClose the pool; idempotent."},
    {"remote_exec", remote_exec, METH_VARARGS, "remote_exec(capsule, sql, params) -> (changes, lastrowid, replayed)"},
    {"remote_exec_batch", remote_exec_batch, METH_VARARGS,
     "remote_exec_batch(capsule, sql, rows) -> (changes, lastrowid, replayed)\n\n"
     "One atomic replicated batch; uniform row shape."},
    {"remote_query", remote_query, METH_VARARGS,
     "remote_query(capsule, sql, params, level, freshness_ms) -> (columns, rows)"},
    {"remote_search", with_keywords(remote_search), METH_VARARGS | METH_KEYWORDS,
     "remote_search(capsule, **options) -> (columns, rows)"},
    {"remote_resolve_pending", remote_resolve_pending, METH_VARARGS,
     "remote_resolve_pending(capsule) -> (changes, replayed)"},
    {"remote_status_json", remote_status_json, METH_VARARGS, "remote_status_json(capsule) -> str"},
    {"live_begin", live_begin, METH_VARARGS, "live_begin(capsule)"},
    {"live_exec", live_exec, METH_VARARGS,
     "live_exec(capsule, sql, params) -> (changes, lastrowid, replayed, returning)"},
    {"live_savepoint", live_savepoint, METH_VARARGS, "live_savepoint(capsule, index)"},
    {"live_release_savepoint", live_release_savepoint, METH_VARARGS, "live_release_savepoint(capsule, index)"},
    {"live_rollback_to_savepoint", live_rollback_to_savepoint, METH_VARARGS,
     "live_rollback_to_savepoint(capsule, index)"},
    {"live_commit", live_commit, METH_VARARGS, "live_commit(capsule) -> changes"},
    {"live_rollback", live_rollback, METH_VARARGS, "live_rollback(capsule)"},
    {"live_active", live_active, METH_VARARGS, "live_active(capsule) -> bool"},
    {"statement_parameter_name", statement_parameter_name, METH_VARARGS,
     "statement_parameter_name(capsule, sql, index) -> str"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qv::py
