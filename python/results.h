// Results of native calls turned into Python values.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "engine/api/c_records.h"
#include "engine/api/qavelbase.h"

namespace qv::py {

// (columns, rows): a tuple of column names and a tuple of row tuples. The
// caller still frees the result set, whether or not this succeeds.
PyObject* result_to_python(const CResultSet* result);

// (changes, lastrowid, replayed, returning) of exec and live_exec. Frees
// `returning` (which may be null: the statement returned no columns).
PyObject* exec_outcome_to_python(const CExecResult& outcome, CResultSet* returning);

// (changes, lastrowid, replayed) of remote_exec and remote_exec_batch.
PyObject* write_outcome_to_python(const CExecResult& outcome);

// A text the library handed out (null reads as ""), freed either way.
PyObject* library_text_to_python(char* text);

// (parameter_count, column_count, read_only, has_tail).
PyObject* statement_info_to_python(const CStatementInfo& info);

}  // namespace qv::py
