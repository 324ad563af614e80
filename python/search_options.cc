/*
 * Turns the arguments of search and remote_search into the CSearchOptions of one native call.
 * parse_search_arguments fills a SearchArguments whose texts borrow from the call's argument
 * objects. SearchRequest::convert copies those into options_ and acquires what the options point
 * into: a byte view of the embedding, a tuple built from metadata_columns and a PyMem array of
 * that tuple's texts. The options stay usable only while the SearchRequest lives. Once anything
 * has been acquired, a failing step calls release before returning -1.
 */
#include "python/search_options.h"

#include <cstring>

#include "python/params.h"

namespace qv::py {
namespace {

// The text of one metadata column name; names with a NUL byte are refused
// as the interpreter refuses them for every other name argument.
const char* column_text(PyObject* item) {
    // Only str passes; bytes or any other type is refused here with TypeError before any text is
    // read.
    if (!PyUnicode_Check(item)) {
        PyErr_SetString(PyExc_TypeError, "metadata_columns must hold only str");
        return nullptr;
    }
    return text_without_nul(item);
}

}  // namespace

// Arguments left out keep the defaults set in SearchArguments, e.g. k stays 10 and embedding stays
// Py_None.
int parse_search_arguments(PyObject* args, PyObject* kwargs, const char* name, SearchArguments& out) {
    // Fifteen names, one per conversion unit of the format and in the same order; capsule, before
    // the '|', is the only required one, and the trailing nullptr ends the list.
    static const char* keywords[] = {"capsule", "fts_table", "vec_table", "text", "embedding",
                                     "k", "candidate_count", "fusion", "text_weight",
                                     "vector_weight", "metadata_table", "metadata_id_column",
                                     "metadata_columns", "level", "freshness_ms", nullptr};
    // The same format for both functions; only the name in errors differs.
    char format[64] = "O|zzz#OIOiddzzOiK:";
    // The name goes after the ':' so interpreter errors carry it; the base format is 18
    // characters, so 64 - 18 - 1 = 45 characters of name fit and a longer one is cut rather than
    // overrunning the buffer.
    std::strncat(format, name, sizeof(format) - std::strlen(format) - 1);
    // The 'z' units map None to a null pointer, 'z#' also writes text_length, and a false return
    // from the parser already has its error set.
    return PyArg_ParseTupleAndKeywords(
               args, kwargs, format, const_cast<char**>(keywords), &out.capsule, &out.fts_table,
               &out.vec_table, &out.text, &out.text_length, &out.embedding, &out.k,
               &out.candidate_count, &out.fusion, &out.text_weight, &out.vector_weight,
               &out.metadata_table, &out.metadata_id_column, &out.metadata_columns, &out.level,
               &out.freshness_ms)
               ? 0
               : -1;
}

// Running release here frees the temporaries on every path out of the calling function, including
// early returns.
SearchRequest::~SearchRequest() { release(); }

// Each member is reset right after it is freed, so calling this again (e.g. the destructor after a
// failed convert) frees nothing twice.
void SearchRequest::release() {
    // A Py_buffer may be released only if PyObject_GetBuffer filled it, which has_embedding_
    // records.
    if (has_embedding_) PyBuffer_Release(&embedding_);
    has_embedding_ = false;
    // The array goes before the tuple because its pointers lead into the tuple's strings.
    PyMem_Free(columns_);
    columns_ = nullptr;
    Py_CLEAR(column_tuple_);
    // Options are zeroed last so they never keep pointers into what was just freed.
    options_ = CSearchOptions{};
}

// Fields not set below keep their CSearchOptions{} zero values, e.g. text stays null with
// text_length 0 when no text was given.
int SearchRequest::convert(const SearchArguments& args) {
    options_ = CSearchOptions{};
    options_.fts_table = args.fts_table;
    options_.vec_table = args.vec_table;
    if (args.text != nullptr) {
        options_.text = args.text;
        options_.text_length = static_cast<uint64_t>(args.text_length);
    }
    if (args.embedding != Py_None) {
        // PyBUF_SIMPLE asks for a contiguous byte view and len counts bytes, so four 4-byte floats
        // give embedding_length 16; on failure nothing has been acquired yet, so it returns at
        // once.
        if (PyObject_GetBuffer(args.embedding, &embedding_, PyBUF_SIMPLE) != 0) return -1;
        has_embedding_ = true;
        options_.embedding = static_cast<const uint8_t*>(embedding_.buf);
        options_.embedding_length = static_cast<uint64_t>(embedding_.len);
    }
    options_.k = args.k;
    if (args.candidate_count != Py_None) {
        // The function's error return is (unsigned long)-1, so PyErr_Occurred tells a real failure
        // (a negative or too-large int, or a non-int) from that value passed legitimately.
        unsigned long count = PyLong_AsUnsignedLong(args.candidate_count);
        if (count == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            release();
            return -1;
        }
        // unsigned long can be 64 bits wide, so 4294967296 gets past the line above and is refused
        // here, while 4294967295 passes.
        if (count > UINT32_MAX) {
            release();
            PyErr_SetString(PyExc_OverflowError, "candidate_count must be at most 4294967295");
            return -1;
        }
        options_.candidate_count = static_cast<uint32_t>(count);
        // The flag tells an explicit candidate_count of 0 from none given.
        options_.has_candidate_count = 1;
    }
    // Any fusion other than 1, e.g. 2 or -1, becomes 0.
    options_.fusion = args.fusion == 1 ? 1 : 0;
    options_.text_weight = args.text_weight;
    options_.vector_weight = args.vector_weight;
    options_.metadata_table = args.metadata_table;
    options_.metadata_id_column = args.metadata_id_column;

    if (args.metadata_columns != Py_None) {
        // PySequence_Tuple takes any iterable, e.g. a list; holding the tuple keeps each str alive
        // while columns_ points at its text.
        column_tuple_ = PySequence_Tuple(args.metadata_columns);
        if (column_tuple_ == nullptr) {
            release();
            return -1;
        }
        Py_ssize_t count = PyTuple_Size(column_tuple_);
        // An empty sequence leaves metadata_columns null with a count of 0, as None would, though
        // the empty tuple is still held until release.
        if (count > 0) {
            // Calloc zeroes the array, so entries past a failed item stay null.
            columns_ = static_cast<const char**>(PyMem_Calloc(static_cast<size_t>(count), sizeof(char*)));
            if (columns_ == nullptr) {
                release();
                PyErr_NoMemory();
                return -1;
            }
            for (Py_ssize_t i = 0; i < count; ++i) {
                columns_[i] = column_text(PyTuple_GetItem(column_tuple_, i));
                // The first non-str item or name with a NUL stops the loop with the error
                // column_text set; release then drops the array and the tuple.
                if (columns_[i] == nullptr) {
                    release();
                    return -1;
                }
            }
            options_.metadata_columns = columns_;
            options_.metadata_column_count = static_cast<uint64_t>(count);
        }
    }
    return 0;
}

}  // namespace qv::py
