/*
 * Validates a SearchRequest and composes one SQL statement for it. Every value is bound as a
 * numbered parameter, and only checked identifiers are spliced into the text. build_search_sql
 * runs validate, picks one of four statement shapes from which tables are present and the fusion,
 * and fills SearchSql's parameters in the order the shape's ?N placeholders expect. build_text
 * writes the text in two passes of the same callable, first measuring and then filling an arena
 * buffer. With a metadata table, the shape is built in a scratch arena and wrap_search_metadata
 * puts the wrapped statement in the result's arena.
 */
#include "engine/sql/search_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/sql/capture_authorizer.h"

namespace qv {
namespace {

constexpr std::string_view kDefaultIdColumn = "id";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Case-insensitive ASCII prefix test through SQLite's comparison; the size check keeps strnicmp
// from reading past `name`.
bool has_prefix_ci(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() &&
           sqlite3_strnicmp(name.data(), prefix.data(), static_cast<int>(prefix.size())) == 0;
}

// Equal sizes plus a full-length prefix match means the two names are equal ignoring case.
bool equal_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && has_prefix_ci(a, b);
}

// Absent and empty differ here: a default view has null data, while a view of a zero-length buffer
// is present.
bool present(std::string_view slice) { return slice.data() != nullptr; }

// NaN, either infinity and negative weights are refused; zero is allowed.
bool bad_weight(double weight) { return !std::isfinite(weight) || weight < 0; }

// Appends pieces of statement text; without a buffer it only measures, so
// one walk over the pieces sizes the text and a second fills it.
class SqlText {
public:
    explicit SqlText(char* out = nullptr) : out_(out) {}
    // The length grows even when only measuring, so a measuring pass and a filling pass over the
    // same pieces end at the same length.
    SqlText& operator<<(std::string_view piece) {
        if (out_ != nullptr && !piece.empty()) std::memcpy(out_ + length_, piece.data(), piece.size());
        length_ += piece.size();
        return *this;
    }
    size_t length() const { return length_; }

private:
    char* out_;
    size_t length_ = 0;
};

template <class Pieces>
Result<std::string_view> build_text(Arena& arena, Pieces&& pieces) {
    SqlText measure;
    pieces(measure);
    // One extra byte holds the terminating NUL. `pieces` must write the same text in both passes,
    // or the fill would outrun the buffer.
    auto* buffer = static_cast<char*>(arena.allocate(measure.length() + 1, 1));
    if (buffer == nullptr) return fail(Error::OutOfMemory);
    SqlText fill(buffer);
    pieces(fill);
    buffer[fill.length()] = '\0';
    return std::string_view(buffer, fill.length());
}

// An fts table needs non-empty text. A vec table needs an embedding that is present, non-empty and
// a whole number of 32-byte granules. For example, 1536 bytes passes as 48 granules, while 1540
// bytes is InvalidEmbedding.
Status validate(const SearchRequest& request) {
    if (request.k < 1 || request.k > kMaxSearchK) return fail(Error::InvalidK);
    if (request.has_candidate_count &&
        (request.candidate_count < 1 || request.candidate_count > kMaxSearchCandidates)) {
        return fail(Error::InvalidCandidateCount);
    }
    if (bad_weight(request.text_weight) || bad_weight(request.vector_weight)) return fail(Error::InvalidWeight);
    // At least one retriever is required; either one alone is a valid search.
    if (!present(request.fts_table) && !present(request.vec_table)) return fail(Error::NoRetriever);
    if (present(request.fts_table)) {
        QV_TRY(check_identifier(request.fts_table));
        if (request.text.empty()) return fail(Error::MissingText);
    }
    if (present(request.vec_table)) {
        QV_TRY(check_identifier(request.vec_table));
        if (!present(request.embedding)) return fail(Error::MissingEmbedding);
        if (request.embedding.empty() || request.embedding.size() % kEmbeddingGranule != 0) {
            return fail(Error::InvalidEmbedding);
        }
    }
    return check_search_metadata(request);
}

void text_only(SqlText& out, std::string_view t) {
    // Parameters: ?1 the match text, ?2 k. The score is negated bm25, so larger is better, while
    // rows are taken in ascending bm25 with rowid breaking ties.
    out << "select rowid as item_id, -bm25(" << t << ") as score from " << t << " where " << t
        << " match ?1 order by bm25(" << t << "), rowid limit ?2";
}

void vector_only(SqlText& out, std::string_view v) {
    // Parameters: ?1 the embedding, ?2 the candidate count, ?3 k. The binary-quantized match
    // supplies ?2 coarse candidates, which are reranked by exact cosine distance, smallest first.
    out << "with coarse as (select item_id, embedding from " << v
        << " where embedding_coarse match vec_quantize_binary(?1) and k = ?2) select item_id, "
           "qavel_vec_distance_cosine(embedding, ?1) as exact_distance from coarse order by exact_distance, "
           "item_id limit ?3";
}

void fused_dbsf(SqlText& out, std::string_view t, std::string_view v) {
    // Uses the same six parameters as fused_rrf. Each side's scores go through dbsf with that
    // side's mean, sample standard deviation and weight (?5 text, ?6 vector), and are then summed
    // per item. An item found by one side only keeps that side's contribution.
    out << "with lexical_raw as (select rowid as item_id, -bm25(" << t << ") as score from " << t << " where " << t
        << " match ?1 order by bm25(" << t
        << "), rowid limit ?2), lexical as (select item_id, dbsf(score, avg(score) over (), stddev_samp(score) "
           "over (), ?5) as score from lexical_raw), coarse as (select item_id, embedding from "
        << v
        << " where embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
           "qavel_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, "
           "item_id limit ?4), semantic_raw as (select item_id, -exact_distance as score from reranked), "
           "semantic as (select item_id, dbsf(score, avg(score) over (), stddev_samp(score) over (), ?6) as "
           "score from semantic_raw), contributions as (select item_id, score from lexical union all select "
           "item_id, score from semantic) select item_id, sum(score) as fused_score from contributions group "
           "by item_id order by fused_score desc, item_id limit ?4";
}

void fused_rrf(SqlText& out, std::string_view t, std::string_view v) {
    // Parameters: ?1 text, ?2 candidate count (the lexical limit and the coarse k), ?3 embedding,
    // ?4 k, ?5 and ?6 the weights. Each side ranks from 1, and rrf turns a rank into a score with
    // the constant 60 and that side's weight. The sums are ordered descending, with item_id
    // breaking ties.
    out << "with lexical as (select rowid as item_id, row_number() over (order by bm25(" << t
        << "), rowid) as rank from " << t << " where " << t << " match ?1 order by bm25(" << t
        << "), rowid limit ?2), coarse as (select item_id, embedding from " << v
        << " where embedding_coarse match vec_quantize_binary(?3) and k = ?2), reranked as (select item_id, "
           "qavel_vec_distance_cosine(embedding, ?3) as exact_distance from coarse order by exact_distance, "
           "item_id limit ?4), semantic as (select item_id, row_number() over (order by exact_distance, "
           "item_id) as rank from reranked), contributions as (select item_id, rrf(rank, 60, ?5) as score from "
           "lexical union all select item_id, rrf(rank, 60, ?6) as score from semantic) select item_id, "
           "sum(score) as fused_score from contributions group by item_id order by fused_score desc, item_id "
           "limit ?4";
}

}  // namespace

// For example, "9docs", "doc-s" and "Sqlite_x" all give InvalidIdentifier, while "_docs2" passes.
// These rules are what let a name be spliced into the statement text unquoted.
Status check_identifier(std::string_view name) {
    if (name.empty() || name.size() > kMaxSearchIdentifier) return fail(Error::InvalidIdentifier);
    if (!is_ascii_letter(name[0]) && name[0] != '_') return fail(Error::InvalidIdentifier);
    for (char c : name) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') return fail(Error::InvalidIdentifier);
    }
    // is_reserved_name gets the view's bytes and size; the sqlite_ prefix is matched in any case.
    if (is_reserved_name(name.data(), name.size()) || has_prefix_ci(name, "sqlite_")) {
        return fail(Error::InvalidIdentifier);
    }
    return ok();
}

Status check_search_metadata(const SearchRequest& request) {
    // Without a metadata table, an id column or any metadata columns are refused.
    if (!present(request.metadata_table)) {
        if (present(request.metadata_id_column) || !request.metadata_columns.empty()) {
            return fail(Error::InvalidMetadata);
        }
        return ok();
    }
    const size_t count = request.metadata_columns.size();
    if (count < 1 || count > kMaxSearchMetadataColumns) return fail(Error::InvalidMetadata);
    // The metadata table may not be the vec table itself, compared ignoring case.
    if (present(request.vec_table) && equal_ci(request.metadata_table, request.vec_table)) {
        return fail(Error::InvalidMetadata);
    }
    const std::string_view id = present(request.metadata_id_column) ? request.metadata_id_column : kDefaultIdColumn;
    // Every identifier failure here is reported as InvalidMetadata, not InvalidIdentifier. Once
    // `valid` is false, the remaining columns are not checked.
    bool valid = check_identifier(request.metadata_table) && check_identifier(id);
    for (std::string_view column : request.metadata_columns) valid = valid && check_identifier(column);
    return valid ? ok() : fail(Error::InvalidMetadata);
}

uint32_t search_candidate_count(const SearchRequest& request) {
    if (request.has_candidate_count) return request.candidate_count;
    // The default is 8 × k clamped to 64..4096: k = 5 gives 64, k = 100 gives 800, k = 1000 gives
    // 4096. A given count is returned as is, so its range rests on validate.
    return std::min(std::max(8 * request.k, 64u), kMaxSearchCandidates);
}

Result<std::string_view> wrap_search_metadata(Arena& arena, std::string_view inner, const SearchRequest& request,
                                              std::string_view score_column, bool ascending) {
    if (!present(request.metadata_table)) {
        // Without a metadata table, the inner text is copied unchanged into `arena`, so the result
        // always lives there.
        return build_text(arena, [&](SqlText& out) { out << inner; });
    }
    const std::string_view id = present(request.metadata_id_column) ? request.metadata_id_column : kDefaultIdColumn;
    // A left join keeps results with no metadata row, their metadata columns null. The outer order
    // by restates the inner order, which a join does not carry through.
    return build_text(arena, [&](SqlText& out) {
        out << "select search_results.item_id, search_results." << score_column;
        for (std::string_view column : request.metadata_columns) out << ", metadata." << column;
        out << " from (" << inner << ") as search_results left join " << request.metadata_table
            << " as metadata on metadata." << id << " = search_results.item_id order by search_results."
            << score_column << " " << (ascending ? "asc" : "desc") << ", search_results.item_id";
    });
}

Result<SearchSql> build_search_sql(MemorySource& memory, const SearchRequest& request) {
    // Validation comes first, so every identifier spliced below has passed check_identifier and k
    // is within 1..4096.
    QV_TRY(validate(request));
    const std::string_view t = request.fts_table;
    const std::string_view v = request.vec_table;
    const auto k = static_cast<int64_t>(request.k);
    const auto candidates = static_cast<int64_t>(search_candidate_count(request));
    const TypedValue text = TypedValue::of_text(request.text.data(), request.text.size());
    const TypedValue embedding = TypedValue::of_blob(request.embedding.data(), request.embedding.size());

    SearchSql sql;
    sql.arena = Arena(memory);
    std::string_view score_column;
    bool ascending = false;
    // build_text calls this twice, once to measure and once to fill. Its branches must match the
    // parameter branches below so that each ?N lines up with its value.
    auto shape = [&](SqlText& out) {
        if (!present(v)) {
            text_only(out, t);
        } else if (!present(t)) {
            vector_only(out, v);
        } else if (request.fusion == Fusion::Dbsf) {
            fused_dbsf(out, t, v);
        } else {
            fused_rrf(out, t, v);
        }
    };
    if (!present(v)) {
        score_column = "score";
        // Text only: ?1 text, ?2 k, with the higher score first.
        sql.parameters = {text, TypedValue::of_integer(k)};
        sql.parameter_count = 2;
    } else if (!present(t)) {
        // Vector only sorts by distance, so the wrapped statement orders ascending.
        score_column = "exact_distance";
        ascending = true;
        sql.parameters = {embedding, TypedValue::of_integer(candidates), TypedValue::of_integer(k)};
        sql.parameter_count = 3;
    } else {
        // Both fused shapes share this layout, so the fusion choice changes only the text.
        score_column = "fused_score";
        sql.parameters = {text,
                          TypedValue::of_integer(candidates),
                          embedding,
                          TypedValue::of_integer(k),
                          TypedValue::of_real(request.text_weight),
                          TypedValue::of_real(request.vector_weight)};
        sql.parameter_count = 6;
    }
    if (!present(request.metadata_table)) {
        QV_ASSIGN_OR_RETURN(sql.text, build_text(sql.arena, shape));
        return sql;
    }
    // The inner statement is only needed while the wrapped one is built.
    Arena scratch(memory);
    // Wrapping copies the inner text, so sql.arena receives only the final statement.
    QV_ASSIGN_OR_RETURN(std::string_view inner, build_text(scratch, shape));
    QV_ASSIGN_OR_RETURN(sql.text, wrap_search_metadata(sql.arena, inner, request, score_column, ascending));
    return sql;
}

}  // namespace qv
