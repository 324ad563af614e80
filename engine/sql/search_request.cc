/*
 * Converts the C search options into a SearchRequest whose views point straight into the caller's
 * buffers and into `names`, copying no bytes. The checks run in a fixed order and stop at the
 * first failure, returning only a message. Deeper validation is left to build_search_sql. Both
 * `options` and `names` must outlive the returned request.
 */
#include "engine/sql/search_request.h"

namespace qv {
namespace {

// A null name becomes a default view with a null data pointer, which later code reads as absent
// rather than empty.
std::string_view name_of(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// A null pointer passes only with length 0, so an absent text or embedding gets through here and
// is judged later.
bool bad_bytes(const void* data, uint64_t length) {
    return length > kMaxSearchBytes || (data == nullptr && length > 0);
}

}  // namespace

std::expected<SearchRequest, std::string_view> search_request_from_options(const CSearchOptions& options,
                                                                           SearchMetadataNames& names) {
    if (bad_bytes(options.text, options.text_length) || bad_bytes(options.embedding, options.embedding_length)) {
        return std::unexpected(std::string_view("InvalidSearchBytes"));
    }
    const uint64_t count = options.metadata_column_count;
    // The count is checked against the array size before the loop, so names[i] never goes past the
    // 64 slots.
    if (count > kMaxSearchMetadataNames || (count > 0 && options.metadata_columns == nullptr)) {
        return std::unexpected(std::string_view("InvalidMetadata"));
    }
    for (uint64_t i = 0; i < count; i++) {
        if (options.metadata_columns[i] == nullptr) return std::unexpected(std::string_view("InvalidMetadata"));
        // The view measures the NUL-terminated name here; a null entry stops the conversion even
        // after earlier names were stored.
        names[i] = options.metadata_columns[i];
    }
    // Only the two defined fusion values get through, so the cast below always yields a named
    // enumerator.
    if (options.fusion != static_cast<uint32_t>(Fusion::Rrf) && options.fusion != static_cast<uint32_t>(Fusion::Dbsf)) {
        return std::unexpected(std::string_view("invalid fusion"));
    }
    return SearchRequest{
        .fts_table = name_of(options.fts_table),
        .vec_table = name_of(options.vec_table),
        .text = options.text == nullptr ? std::string_view() : std::string_view(options.text, options.text_length),
        .embedding = options.embedding == nullptr
                         ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(options.embedding),
                                            options.embedding_length),
        .metadata_table = name_of(options.metadata_table),
        .metadata_id_column = name_of(options.metadata_id_column),
        .metadata_columns = std::span<const std::string_view>(names.data(), count),
        .text_weight = options.text_weight,
        .vector_weight = options.vector_weight,
        .k = options.k,
        .candidate_count = options.candidate_count,
        .has_candidate_count = options.has_candidate_count != 0,
        .fusion = static_cast<Fusion>(options.fusion),
    };
}

}  // namespace qv
