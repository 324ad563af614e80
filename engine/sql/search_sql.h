// Turning a search request into one read-only statement: validation, the
// four statement shapes (text only, vector only, both fused by rrf or dbsf)
// and the optional join to a metadata table. Names enter the text only after
// check_identifier has passed them; values go in as parameters.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "engine/api/arena.h"
#include "engine/api/typed_value.h"
#include "engine/sql/search_request.h"
#include "util/result.h"

namespace qv {

inline constexpr uint32_t kMaxSearchK = 4096;
inline constexpr uint32_t kMaxSearchCandidates = 4096;
inline constexpr uint64_t kMaxSearchIdentifier = 128;
inline constexpr uint64_t kMaxSearchMetadataColumns = 16;
inline constexpr uint64_t kEmbeddingGranule = 32;  // 8 float32 elements

struct SearchSql {
    Arena arena;            // owns the text
    std::string_view text;  // NUL-terminated
    std::array<TypedValue, 6> parameters;
    uint32_t parameter_count = 0;

    std::span<const TypedValue> bound() const { return {parameters.data(), parameter_count}; }
};

// 1..128 bytes of ASCII letters, digits and "_", not starting with a digit,
// and not starting with "__qavel_" or "sqlite_" in any case; otherwise
// InvalidIdentifier.
Status check_identifier(std::string_view name);

// InvalidMetadata for any problem of the metadata table, its id column or
// its columns.
Status check_search_metadata(const SearchRequest& request);

// The candidate count that applies: the given one, else 8 × k within 64..4096.
uint32_t search_candidate_count(const SearchRequest& request);

// Validates (the first failing check decides: InvalidK, InvalidCandidateCount,
// InvalidWeight, NoRetriever, InvalidIdentifier, MissingText,
// MissingEmbedding, InvalidEmbedding, InvalidMetadata) and builds the
// statement. The parameters borrow the request's text and embedding.
Result<SearchSql> build_search_sql(MemorySource& memory, const SearchRequest& request);

// The statement joined to the request's metadata table, ordered by
// `score_column` (ascending or descending) and then by item id; the inner
// statement unchanged without a metadata table. The text lives in `arena`.
Result<std::string_view> wrap_search_metadata(Arena& arena, std::string_view inner, const SearchRequest& request,
                                              std::string_view score_column, bool ascending);

}  // namespace qv
