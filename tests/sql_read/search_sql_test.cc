/*
 * Tests how search requests are checked and turned into SQL. build_search_sql runs its checks in a
 * fixed order and stops at the first failure. check_identifier and check_search_metadata hold the
 * naming rules on their own, and search_candidate_count picks the candidate pool.
 * search_request_from_options converts a C-style options struct, with checks of its own, into a
 * SearchRequest. Most table-driven tests start from valid_request(), apply one change per case,
 * and then compare the error, the generated statement text or the bound parameter tags and values.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/sql/search_request.h"
#include "engine/sql/search_sql.h"
#include "tests/api/counting_source.h"

namespace qv::test {
namespace {

// Only the length of this buffer matters to the checks here. Cases vary views over it to 0, 16 and
// 33 bytes, while 32 bytes here and 64 bytes in NamesAndValuesCarryOver pass.
const char kEmbedding[32] = {};

// A request that passes every check: both retrievers and a metadata join.
SearchRequest valid_request() {
    // Static so the array stays alive after return, for as long as any returned request refers to
    // it.
    static const std::string_view columns[] = {"title", "price"};
    // Fields not named keep their defaults: no explicit candidate count and the default fusion,
    // which with both retrievers yields a six-parameter statement. An empty metadata_id_column
    // makes the join use metadata.id, as VectorOnlyIsAscending shows.
    return SearchRequest{
        .fts_table = "docs",
        .vec_table = "vecs",
        .text = "alpha",
        .embedding = std::string_view(kEmbedding, sizeof kEmbedding),
        .metadata_table = "items",
        .metadata_id_column = {},
        .metadata_columns = columns,
        .text_weight = 1.0,
        .vector_weight = 1.0,
        .k = 10,
    };
}

// Maps success to nullopt, so a request that passes by mistake fails the EXPECT_EQ instead of
// reaching error() on a value.
std::optional<Error> build_error(const SearchRequest& request) {
    auto sql = build_search_sql(heap_memory(), request);
    return sql ? std::nullopt : std::optional<Error>(sql.error());
}

// The expected errors fix the check order: k, candidate count, the weights, having any retriever,
// the text table name, the text, the vector table name, the embedding, then metadata.
TEST(SearchValidation, FirstFailingCheckDecides) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Each case breaks its own rule and every later one, so only the order of
    // the checks picks the error.
    struct Case {
        const char* what;
        std::function<void(SearchRequest&)> change;
        Error error;
    };
    // Clears both retrievers and names an id column with no metadata table, so one request breaks
    // the retriever rule and the metadata rules at once; cases add it to show that the earlier
    // check wins.
    auto break_after_weights = [](SearchRequest& r) {
        r.fts_table = {};
        r.vec_table = {};
        r.metadata_table = {};
        r.metadata_id_column = "id";
    };
    // Bounds seen here and in BoundaryValuesPass: k and an explicit candidate count lie in 1 to
    // 4096, and weights must be finite and not below zero, so -1e-300 fails while -0.0 passes. A
    // text of zero length counts as missing, but an embedding of zero length is invalid rather
    // than missing.
    const Case cases[] = {
        {"k 0", [&](SearchRequest& r) { r.k = 0; r.has_candidate_count = true; r.candidate_count = 0; r.text_weight = nan; break_after_weights(r); }, Error::InvalidK},
        {"k 4097", [&](SearchRequest& r) { r.k = 4097; r.has_candidate_count = true; r.candidate_count = 0; }, Error::InvalidK},
        {"candidates 0", [&](SearchRequest& r) { r.has_candidate_count = true; r.candidate_count = 0; r.text_weight = nan; break_after_weights(r); }, Error::InvalidCandidateCount},
        {"candidates 4097", [&](SearchRequest& r) { r.has_candidate_count = true; r.candidate_count = 4097; r.vector_weight = -1; }, Error::InvalidCandidateCount},
        {"text weight NaN", [&](SearchRequest& r) { r.text_weight = nan; break_after_weights(r); }, Error::InvalidWeight},
        {"text weight -inf", [&](SearchRequest& r) { r.text_weight = -inf; }, Error::InvalidWeight},
        {"vector weight inf", [&](SearchRequest& r) { r.vector_weight = inf; break_after_weights(r); }, Error::InvalidWeight},
        {"vector weight negative", [&](SearchRequest& r) { r.vector_weight = -1e-300; }, Error::InvalidWeight},
        {"no retriever", [&](SearchRequest& r) { break_after_weights(r); }, Error::NoRetriever},
        {"fts name", [&](SearchRequest& r) { r.fts_table = "a-b"; r.text = {}; r.vec_table = "x y"; r.embedding = {}; }, Error::InvalidIdentifier},
        {"missing text", [&](SearchRequest& r) { r.text = {}; r.vec_table = "x y"; }, Error::MissingText},
        {"empty text", [&](SearchRequest& r) { r.text = std::string_view("", 0); r.embedding = {}; }, Error::MissingText},
        {"vec name", [&](SearchRequest& r) { r.vec_table = "1abc"; r.embedding = {}; }, Error::InvalidIdentifier},
        {"missing embedding", [&](SearchRequest& r) { r.embedding = {}; r.metadata_columns = {}; }, Error::MissingEmbedding},
        {"empty embedding", [&](SearchRequest& r) { r.embedding = std::string_view(kEmbedding, 0); r.metadata_columns = {}; }, Error::InvalidEmbedding},
        {"16-byte embedding", [&](SearchRequest& r) { r.embedding = std::string_view(kEmbedding, 16); r.metadata_columns = {}; }, Error::InvalidEmbedding},
        {"33-byte embedding", [&](SearchRequest& r) { r.embedding = std::string_view(kEmbedding, 33); r.metadata_columns = {}; }, Error::InvalidEmbedding},
        {"metadata", [&](SearchRequest& r) { r.metadata_columns = {}; }, Error::InvalidMetadata},
    };
    // Each case starts from a fresh valid request, so no change carries over to the next case.
    for (const Case& c : cases) {
        SearchRequest request = valid_request();
        c.change(request);
        EXPECT_EQ(build_error(request), c.error) << c.what;
    }
}

// Both ends of each range pass, and one retriever alone is enough, with the other one's input then
// allowed to be absent. Up to 16 metadata columns pass, and a metadata table may share the text
// table's name in another case.
TEST(SearchValidation, BoundaryValuesPass) {
    struct Case {
        const char* what;
        std::function<void(SearchRequest&)> change;
    };
    const Case cases[] = {
        {"valid", [](SearchRequest&) {}},
        {"k 1", [](SearchRequest& r) { r.k = 1; }},
        {"k 4096", [](SearchRequest& r) { r.k = 4096; }},
        {"candidates 1", [](SearchRequest& r) { r.has_candidate_count = true; r.candidate_count = 1; }},
        {"candidates 4096", [](SearchRequest& r) { r.has_candidate_count = true; r.candidate_count = 4096; }},
        {"weights -0 and 0", [](SearchRequest& r) { r.text_weight = -0.0; r.vector_weight = 0.0; }},
        {"text only", [](SearchRequest& r) { r.vec_table = {}; r.embedding = {}; }},
        {"vector only", [](SearchRequest& r) { r.fts_table = {}; r.text = {}; }},
        {"vector only ignores a missing text", [](SearchRequest& r) { r.fts_table = {}; r.text = {}; }},
        {"text only ignores a missing embedding", [](SearchRequest& r) { r.vec_table = {}; r.embedding = {}; }},
        {"no metadata", [](SearchRequest& r) { r.metadata_table = {}; r.metadata_columns = {}; }},
        {"sixteen columns", [](SearchRequest& r) {
             static const std::string_view many[16] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7",
                                                        "c8", "c9", "ca", "cb", "cc", "cd", "ce", "cf"};
             r.metadata_columns = many;
         }},
        {"metadata table named like the text table", [](SearchRequest& r) { r.metadata_table = "DOCS"; }},
    };
    for (const Case& c : cases) {
        SearchRequest request = valid_request();
        c.change(request);
        EXPECT_TRUE(build_search_sql(heap_memory(), request)) << c.what;
    }
}

// Accepted names start with an ASCII letter or underscore, go on with letters, digits or
// underscores, and run 1 to 128 bytes; quotes, spaces, punctuation, non-ASCII bytes and an
// embedded NUL all fail. Names beginning sqlite_ or __qavel_ in any case are reserved, while
// sqlite and __qavel alone pass.
TEST(SearchValidation, IdentifierRules) {
    // 128 bytes is the longest accepted name; 129 fails.
    const std::string longest(128, 'a');
    const std::string too_long(129, 'a');
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"docs", true},
        {"_x9", true},
        {"Z", true},
        {longest, true},
        {"sqlite", true},
        {"__qavel", true},
        {"my_sqlite_table", true},
        {"", false},
        {too_long, false},
        {"9lives", false},
        {"a-b", false},
        {"t;drop table x", false},
        {"t x", false},
        {"\"docs\"", false},
        {"d\xc3\xa9j\xc3\xa0", false},
        {std::string("do\0cs", 5), false},
        {"sqlite_master", false},
        {"SQLite_schema", false},
        {"sqlite_", false},
        {"__qavel_meta", false},
        {"__QAVEL_sessions", false},
        {"__qavel_", false},
    };
    for (const Case& c : cases) {
        // Every rejection, whatever the reason, must carry InvalidIdentifier.
        Status checked = check_identifier(c.name);
        EXPECT_EQ(checked.has_value(), c.ok) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error(), Error::InvalidIdentifier) << c.name;
        }
    }
}

// check_search_metadata reports every metadata fault as InvalidMetadata, including bad or reserved
// names that check_identifier would call InvalidIdentifier. A metadata table needs 1 to 16
// columns, and columns or an id column need a table. An empty id column is refused while an absent
// one is allowed, and the table may not be named like the vector table in any case.
TEST(SearchValidation, MetadataRules) {
    static const std::string_view bad_column[] = {"title", "price;"};
    static const std::string_view seventeen[17] = {"a", "b", "c", "d", "e", "f", "g", "h", "i",
                                                    "j", "k", "l", "m", "n", "o", "p", "q"};
    struct Case {
        const char* what;
        std::function<void(SearchRequest&)> change;
    };
    const Case cases[] = {
        {"no columns", [](SearchRequest& r) { r.metadata_columns = {}; }},
        {"seventeen columns", [](SearchRequest& r) { r.metadata_columns = seventeen; }},
        {"same as the vector table in another case", [](SearchRequest& r) { r.metadata_table = "VECS"; }},
        {"id column without a table", [](SearchRequest& r) { r.metadata_table = {}; r.metadata_columns = {}; r.metadata_id_column = "id"; }},
        {"columns without a table", [](SearchRequest& r) { r.metadata_table = {}; }},
        {"bad table", [](SearchRequest& r) { r.metadata_table = "items where 1"; }},
        {"reserved table", [](SearchRequest& r) { r.metadata_table = "__qavel_sessions"; }},
        {"bad id column", [](SearchRequest& r) { r.metadata_id_column = "id) or (1"; }},
        {"empty id column", [](SearchRequest& r) { r.metadata_id_column = std::string_view("", 0); }},
        {"bad column", [](SearchRequest& r) { r.metadata_columns = bad_column; }},
    };
    for (const Case& c : cases) {
        SearchRequest request = valid_request();
        c.change(request);
        Status checked = check_search_metadata(request);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error(), Error::InvalidMetadata) << c.what;
    }
}

// The default pool is eight times k, at least 64 and at most 4096. For example, k 9 gives 72, k 8
// gives 64 from the floor, and k 600 gives 4800, which is capped to 4096. An explicit count is
// returned unchanged.
TEST(SearchValidation, DefaultCandidateCount) {
    struct Case {
        uint32_t k;
        uint32_t candidates;
    };
    for (const Case& c : {Case{1, 64}, Case{5, 64}, Case{8, 64}, Case{9, 72}, Case{10, 80}, Case{512, 4096},
                          Case{600, 4096}, Case{4096, 4096}}) {
        SearchRequest request = valid_request();
        request.k = c.k;
        EXPECT_EQ(search_candidate_count(request), c.candidates) << c.k;
        auto sql = build_search_sql(heap_memory(), request);
        ASSERT_TRUE(sql);
        ASSERT_EQ(sql->parameter_count, 6u);
        // In the fused statement the candidate count binds to ?2 and k to ?4, which are indexes 1
        // and 3 counting from zero.
        EXPECT_EQ(sql->parameters[1].payload.integer, c.candidates) << c.k;
        EXPECT_EQ(sql->parameters[3].payload.integer, c.k) << c.k;
    }
    SearchRequest given = valid_request();
    given.has_candidate_count = true;
    given.candidate_count = 7;
    EXPECT_EQ(search_candidate_count(given), 7u);
}

// The inner query negates bm25 so higher is better, yet orders by raw bm25 with rowid as
// tie-break. Its limit ?2 is bound to k (10), not to the default pool of 80. The left join keeps
// results without metadata, and the outer order repeats the ranking.
TEST(SearchStatements, TextOnlyJoinedToMetadata) {
    SearchRequest request = valid_request();
    request.vec_table = {};
    request.metadata_id_column = "doc_id";
    auto sql = build_search_sql(heap_memory(), request);
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->text,
              "select search_results.item_id, search_results.score, metadata.title, metadata.price from ("
              "select rowid as item_id, -bm25(docs) as score from docs where docs match ?1 order by bm25(docs), "
              "rowid limit ?2) as search_results left join items as metadata on metadata.doc_id = "
              "search_results.item_id order by search_results.score desc, search_results.item_id");
    // The generated text must carry a NUL just past its end.
    EXPECT_EQ(sql->text.data()[sql->text.size()], '\0');
    ASSERT_EQ(sql->parameter_count, 2u);
    EXPECT_EQ(sql->parameters[0].tag, ValueType::Text);
    EXPECT_EQ(sql->parameters[1].payload.integer, 10);
}

// A coarse pass matches binary-quantised vectors with k = ?2, the candidate count (33), then
// re-ranks those by exact cosine distance, ascending, limited by ?3 = k. ?1 appears twice but the
// embedding is bound once, and with no id column named the join uses metadata.id.
TEST(SearchStatements, VectorOnlyIsAscending) {
    SearchRequest request = valid_request();
    request.fts_table = {};
    request.has_candidate_count = true;
    request.candidate_count = 33;
    auto sql = build_search_sql(heap_memory(), request);
    ASSERT_TRUE(sql);
    EXPECT_EQ(sql->text,
              "select search_results.item_id, search_results.exact_distance, metadata.title, metadata.price from ("
              "with coarse as (select item_id, embedding from vecs where embedding_coarse match "
              "vec_quantize_binary(?1) and k = ?2) select item_id, qavel_vec_distance_cosine(embedding, ?1) as "
              "exact_distance from coarse order by exact_distance, item_id limit ?3) as search_results left join "
              "items as metadata on metadata.id = search_results.item_id order by search_results.exact_distance "
              "asc, search_results.item_id");
    ASSERT_EQ(sql->parameter_count, 3u);
    EXPECT_EQ(sql->parameters[0].tag, ValueType::Blob);
    EXPECT_EQ(sql->parameters[0].payload.bytes.length, 32u);
    EXPECT_EQ(sql->parameters[1].payload.integer, 33);
    EXPECT_EQ(sql->parameters[2].payload.integer, 10);
}

// Both fusions end with the same step, which sums each item's contributions and keeps the best ?4
// = k, and they differ in their opening common table expression. Parameters bind as ?1 text, ?2
// candidates, ?3 embedding, ?4 k, ?5 text weight and ?6 vector weight, with the weights passed
// through as given.
TEST(SearchStatements, FusedShapesBindSixValues) {
    for (Fusion fusion : {Fusion::Rrf, Fusion::Dbsf}) {
        SearchRequest request = valid_request();
        request.metadata_table = {};
        request.metadata_columns = {};
        request.fusion = fusion;
        request.text_weight = 0.25;
        request.vector_weight = 2.5;
        auto sql = build_search_sql(heap_memory(), request);
        ASSERT_TRUE(sql);
        const std::string_view text = sql->text;
        EXPECT_TRUE(text.starts_with(fusion == Fusion::Rrf ? "with lexical as (" : "with lexical_raw as ("));
        EXPECT_TRUE(text.ends_with(
            "select item_id, sum(score) as fused_score from contributions group by item_id order by fused_score "
            "desc, item_id limit ?4"));
        ASSERT_EQ(sql->parameter_count, 6u);
        const ValueType tags[] = {ValueType::Text, ValueType::Integer, ValueType::Blob,
                                  ValueType::Integer, ValueType::Real, ValueType::Real};
        for (int i = 0; i < 6; i++) EXPECT_EQ(sql->parameters[i].tag, tags[i]) << i;
        EXPECT_EQ(sql->parameters[4].payload.real, 0.25);
        EXPECT_EQ(sql->parameters[5].payload.real, 2.5);
    }
}

// Tries fail_after with 0, 1 and 2 in turn and stops at the first count where the build succeeds.
// Until then, each failure must be OutOfMemory and leave no allocation live.
TEST(SearchStatements, AllocationFailureIsOutOfMemory) {
    for (int n = 0; n < 3; n++) {
        CountingSource memory;
        memory.fail_after(n);
        auto sql = build_search_sql(memory, valid_request());
        if (sql) break;
        EXPECT_EQ(sql.error(), Error::OutOfMemory);
        EXPECT_EQ(memory.live(), 0);
    }
}

// search_request_from_options reports its errors as strings. The cases show its order: first the
// text and embedding sizes, limited to 64 MiB (64 << 20 bytes, and exactly that passes), along
// with null pointers given a length; then metadata; then fusion, where 2 and 9 are refused. A null
// text with zero length is accepted.
TEST(SearchOptions, ChecksBeforeValidation) {
    const char* columns[] = {"title", nullptr};
    const uint8_t embedding[32] = {};
    // metadata_column_count is 1 over a two-slot array whose second slot is null, and the null
    // column case raises the count to 2 to reach that slot.
    auto base = [&] {
        return CSearchOptions{
            .fts_table = "docs",
            .vec_table = "vecs",
            .text = "alpha",
            .text_length = 5,
            .embedding = embedding,
            .embedding_length = 32,
            .k = 10,
            .candidate_count = 0,
            .has_candidate_count = 0,
            .fusion = 1,
            .text_weight = 1,
            .vector_weight = 1,
            .metadata_table = "items",
            .metadata_id_column = nullptr,
            .metadata_columns = columns,
            .metadata_column_count = 1,
        };
    };
    struct Case {
        const char* what;
        std::function<void(CSearchOptions&)> change;
        const char* message;  // null: accepted
    };
    const Case cases[] = {
        {"valid", [](CSearchOptions&) {}, nullptr},
        {"text at 64 MiB", [](CSearchOptions& o) { o.text_length = 64 << 20; o.fusion = 9; }, "invalid fusion"},
        {"text above 64 MiB", [](CSearchOptions& o) { o.text_length = (64 << 20) + 1; o.metadata_column_count = 65; o.fusion = 9; }, "InvalidSearchBytes"},
        {"null text with a length", [](CSearchOptions& o) { o.text = nullptr; o.fusion = 9; }, "InvalidSearchBytes"},
        {"embedding above 64 MiB", [](CSearchOptions& o) { o.embedding_length = (64 << 20) + 1; }, "InvalidSearchBytes"},
        {"null embedding with a length", [](CSearchOptions& o) { o.embedding = nullptr; }, "InvalidSearchBytes"},
        {"65 columns", [](CSearchOptions& o) { o.metadata_column_count = 65; o.fusion = 9; }, "InvalidMetadata"},
        {"null column array", [](CSearchOptions& o) { o.metadata_columns = nullptr; o.fusion = 2; }, "InvalidMetadata"},
        {"null column", [](CSearchOptions& o) { o.metadata_column_count = 2; }, "InvalidMetadata"},
        {"fusion 2", [](CSearchOptions& o) { o.fusion = 2; }, "invalid fusion"},
        {"null text without a length", [](CSearchOptions& o) { o.text = nullptr; o.text_length = 0; }, nullptr},
    };
    for (const Case& c : cases) {
        CSearchOptions options = base();
        c.change(options);
        SearchMetadataNames names;
        auto request = search_request_from_options(options, names);
        if (c.message == nullptr) {
            EXPECT_TRUE(request) << c.what;
        } else {
            ASSERT_FALSE(request) << c.what;
            EXPECT_EQ(request.error(), c.message) << c.what;
        }
    }
}

// Null C strings come through as views with null data, which is how later checks tell absent from
// empty. Fusion 1 becomes Dbsf, and the explicit candidate count keeps its flag. This vector-only
// request with a 64-byte embedding builds.
TEST(SearchOptions, NamesAndValuesCarryOver) {
    const char* columns[] = {"title", "price"};
    const uint8_t embedding[64] = {1};
    CSearchOptions options{
        .fts_table = nullptr,
        .vec_table = "vecs",
        .text = nullptr,
        .text_length = 0,
        .embedding = embedding,
        .embedding_length = 64,
        .k = 3,
        .candidate_count = 9,
        .has_candidate_count = 1,
        .fusion = 1,
        .text_weight = 0.5,
        .vector_weight = 2,
        .metadata_table = "items",
        .metadata_id_column = nullptr,
        .metadata_columns = columns,
        .metadata_column_count = 2,
    };
    SearchMetadataNames names;
    auto request = search_request_from_options(options, names);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->fts_table.data(), nullptr);
    EXPECT_EQ(request->vec_table, "vecs");
    EXPECT_EQ(request->text.data(), nullptr);
    EXPECT_EQ(request->embedding.size(), 64u);
    EXPECT_EQ(request->metadata_id_column.data(), nullptr);
    ASSERT_EQ(request->metadata_columns.size(), 2u);
    EXPECT_EQ(request->metadata_columns[1], "price");
    EXPECT_EQ(request->k, 3u);
    EXPECT_TRUE(request->has_candidate_count);
    EXPECT_EQ(request->candidate_count, 9u);
    EXPECT_EQ(request->fusion, Fusion::Dbsf);
    EXPECT_EQ(request->text_weight, 0.5);
    EXPECT_TRUE(build_search_sql(heap_memory(), *request));
    // An absent text counts as missing only where a text retriever asks for it.
    options.fts_table = "docs";
    // The same options and names are converted again, now naming a text table, and conversion
    // still succeeds.
    request = search_request_from_options(options, names);
    ASSERT_TRUE(request);
    EXPECT_EQ(build_search_sql(heap_memory(), *request).error(), Error::MissingText);
}

}  // namespace
}  // namespace qv::test
