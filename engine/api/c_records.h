// The small records of the native interface: a write's outcome, a statement's
// description and a search request.
#pragma once

#include <cstdint>

namespace qv {

struct CExecResult {
    uint64_t changes;
    int64_t last_insert_rowid;  // 0 unless has_rowid
    uint8_t has_rowid;          // 1 when the write changed the connection's last insert rowid
    uint8_t replayed;           // 1 when answered from the session's stored result
};

struct CStatementInfo {
    uint32_t parameter_count;
    uint32_t column_count;
    uint8_t read_only;
    uint8_t has_tail;  // 1 when non-blank SQL follows the first statement
};

enum class Fusion : uint32_t { Rrf = 0, Dbsf = 1 };

struct CSearchOptions {
    const char* fts_table;  // NUL-terminated, or null
    const char* vec_table;  // NUL-terminated, or null
    const char* text;       // UTF-8 full-text query, or null
    uint64_t text_length;
    const uint8_t* embedding;  // little-endian float32 elements, or null
    uint64_t embedding_length;
    uint32_t k;
    uint32_t candidate_count;
    uint8_t has_candidate_count;  // 0 selects the default candidate count
    uint32_t fusion;              // a Fusion; any other value is invalid
    double text_weight;
    double vector_weight;
    const char* metadata_table;             // NUL-terminated, or null
    const char* metadata_id_column;         // NUL-terminated, or null ("id")
    const char* const* metadata_columns;    // NUL-terminated names, or null
    uint64_t metadata_column_count;
};

}  // namespace qv
