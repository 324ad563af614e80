// The module's functions, one group per file; function_table.cc lists them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::py {

// info_functions.cc
PyObject* version(PyObject* module, PyObject* unused);

// connection_functions.cc
PyObject* open(PyObject* module, PyObject* args);
// As CPython requires, each function returns a new reference on success, or nullptr with a Python
// exception set.
PyObject* close(PyObject* module, PyObject* args);
PyObject* describe(PyObject* module, PyObject* args);
PyObject* query(PyObject* module, PyObject* args);
PyObject* exec(PyObject* module, PyObject* args);
PyObject* exec_script(PyObject* module, PyObject* args);
PyObject* statement_parameter_name(PyObject* module, PyObject* args);
// This and remote_search are the only keyword-taking forms. kwargs is nullptr when the caller
// passes no keywords, and the table stores the function through a cast because its slot type has
// two parameters.
PyObject* search(PyObject* module, PyObject* args, PyObject* kwargs);

// session_functions.cc
PyObject* session_open(PyObject* module, PyObject* args);
PyObject* exec_idempotent(PyObject* module, PyObject* args);
PyObject* expire_sessions(PyObject* module, PyObject* args);

// transaction_functions.cc
PyObject* begin(PyObject* module, PyObject* args);
// begin hands out a separate transaction capsule, and tx_exec, tx_commit and tx_close take that
// capsule rather than the connection's.
PyObject* tx_exec(PyObject* module, PyObject* args);
PyObject* tx_commit(PyObject* module, PyObject* args);
PyObject* tx_close(PyObject* module, PyObject* args);

// live_functions.cc
PyObject* live_begin(PyObject* module, PyObject* args);
// Unlike the tx_* functions, the live_* functions take the connection capsule itself, so the open
// transaction belongs to that connection across calls.
PyObject* live_exec(PyObject* module, PyObject* args);
PyObject* live_savepoint(PyObject* module, PyObject* args);
PyObject* live_release_savepoint(PyObject* module, PyObject* args);
PyObject* live_rollback_to_savepoint(PyObject* module, PyObject* args);
PyObject* live_commit(PyObject* module, PyObject* args);
PyObject* live_rollback(PyObject* module, PyObject* args);
PyObject* live_active(PyObject* module, PyObject* args);

// maintenance_functions.cc
PyObject* snapshot(PyObject* module, PyObject* args);
PyObject* backup(PyObject* module, PyObject* args);
PyObject* integrity_check(PyObject* module, PyObject* args);

// remote_functions.cc
PyObject* remote_open(PyObject* module, PyObject* args);
// The remaining remote_* functions take the capsule returned by remote_open, which each looks up
// with the Remote capsule kind.
PyObject* remote_close(PyObject* module, PyObject* args);
PyObject* remote_exec(PyObject* module, PyObject* args);
PyObject* remote_exec_batch(PyObject* module, PyObject* args);
PyObject* remote_query(PyObject* module, PyObject* args);
PyObject* remote_search(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* remote_resolve_pending(PyObject* module, PyObject* args);
PyObject* remote_status_json(PyObject* module, PyObject* args);

// cluster_functions.cc
PyObject* cluster_open(PyObject* module, PyObject* args);
PyObject* cluster_close(PyObject* module, PyObject* args);
PyObject* cluster_state(PyObject* module, PyObject* args);
PyObject* cluster_call(PyObject* module, PyObject* args);

// The module's function table, ended by an empty entry.
extern PyMethodDef module_functions[];

}  // namespace qv::py
