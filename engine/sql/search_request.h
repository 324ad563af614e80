// A hybrid search request in the engine's form: slices over the caller's
// names, text and embedding (absent = a null data pointer).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/api/c_records.h"

namespace qv {

inline constexpr uint64_t kMaxSearchBytes = uint64_t(64) << 20;
inline constexpr uint64_t kMaxSearchMetadataNames = 64;

struct SearchRequest {
    std::string_view fts_table;
    std::string_view vec_table;
    std::string_view text;
    std::string_view embedding;  // little-endian float32 elements
    std::string_view metadata_table;
    std::string_view metadata_id_column;  // absent: "id"
    std::span<const std::string_view> metadata_columns;
    double text_weight = 1.0;
    double vector_weight = 1.0;
    uint32_t k = 0;
    uint32_t candidate_count = 0;
    bool has_candidate_count = false;
    Fusion fusion = Fusion::Rrf;
};

// Where a request converted from CSearchOptions keeps its metadata names.
using SearchMetadataNames = std::array<std::string_view, kMaxSearchMetadataNames>;

// The checks that come before validation, in order: byte lengths, then the
// metadata name array, then the fusion. A failure is the message to report
// ("InvalidSearchBytes", "InvalidMetadata", "invalid fusion"), all of them
// misuse of the invalid-search category. The request borrows from `options`
// and `names`.
std::expected<SearchRequest, std::string_view> search_request_from_options(const CSearchOptions& options,
                                                                           SearchMetadataNames& names);

}  // namespace qv
