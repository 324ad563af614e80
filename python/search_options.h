// The fifteen keywords of search and remote_search, turned into the
// CSearchOptions of one native call.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "engine/api/c_records.h"

namespace qv::py {

// Parsed arguments; the texts borrow from the call's argument objects.
struct SearchArguments {
    PyObject* capsule = nullptr;
    const char* fts_table = nullptr;
    const char* vec_table = nullptr;
    const char* text = nullptr;
    Py_ssize_t text_length = 0;
    PyObject* embedding = Py_None;
    unsigned int k = 10;
    PyObject* candidate_count = Py_None;
    int fusion = 0;
    double text_weight = 1.0;
    double vector_weight = 1.0;
    const char* metadata_table = nullptr;
    const char* metadata_id_column = nullptr;
    PyObject* metadata_columns = Py_None;
    int level = 2;  // the read level and freshness bound serve only remote_search
    unsigned long long freshness_ms = 0;
};

// Parses the positional and keyword arguments; `name` is the function name
// the interpreter's errors show. 0, or -1 with an error pending.
int parse_search_arguments(PyObject* args, PyObject* kwargs, const char* name, SearchArguments& out);

// The options of one search and the temporaries they borrow, released when
// this goes out of scope: the embedding view, the column array, the column
// tuple, in that order.
class SearchRequest {
public:
    SearchRequest() = default;
    SearchRequest(const SearchRequest&) = delete;
    SearchRequest& operator=(const SearchRequest&) = delete;
    ~SearchRequest();

    // 0, or -1 with an error pending and nothing held.
    int convert(const SearchArguments& args);
    const CSearchOptions& options() const { return options_; }

private:
    void release();

    CSearchOptions options_{};
    Py_buffer embedding_{};
    bool has_embedding_ = false;
    const char** columns_ = nullptr;
    PyObject* column_tuple_ = nullptr;
};

}  // namespace qv::py
