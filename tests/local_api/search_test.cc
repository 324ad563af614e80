// Hybrid search through a local connection: the result set it hands out and
// how refused requests reach the handle.
#include <algorithm>
#include <cstring>

#include "tests/local_api/local_api_support.h"

namespace qv::test {
namespace {

// Eight float32 elements, little-endian on this machine.
struct Vector8 {
    float v[8];
};

class Search : public LocalConnection {
protected:
    void SetUp() override {
        LocalConnection::SetUp();
        // Docs rows 1 and 2 contain "apple" and rows 1 and 3 contain "red", while items has rows
        // only for ids 1 and 3, so a metadata lookup has a row for every "red" hit.
        script(
            "create virtual table docs using fts5(body);"
            "create virtual table vecs using vec0(item_id integer primary key, embedding float[8], "
            "embedding_coarse bit[8]);"
            "create table items(id integer primary key, title text);"
            "insert into docs(rowid, body) values (1, 'red apple'), (2, 'green apple'), (3, 'red car');"
            "insert into items values (1, 'one'), (3, 'three')");
        for (int64_t id = 1; id <= 3; id++) {
            Vector8 v{};
            // Each item gets a different unit vector: id 1 sets element 0, id 2 element 1, id 3
            // element 2.
            v.v[id - 1] = 1.0f;
            // The same blob parameter ?2 fills both the float column and, through
            // vec_quantize_binary, the bit[8] column, so the two embeddings of a row always come
            // from one vector.
            CValue params[2] = {integer(id), bytes(4, &v, sizeof v)};
            ASSERT_EQ(qavelbase_exec(h_,
                                     "insert into vecs(item_id, embedding, embedding_coarse) "
                                     "values (?1, ?2, vec_quantize_binary(?2))",
                                     params, 2, nullptr, nullptr),
                      StatusCode::Ok)
                << qavelbase_errmsg(h_);
        }
    }

    // Builds valid text-only options: vec_table and embedding stay null and fusion stays 0, so
    // each test or case changes just the fields it is about.
    CSearchOptions text_options(const char* text) {
        CSearchOptions o{};
        o.fts_table = "docs";
        o.text = text;
        // The length is taken from the C string, so text_length counts the bytes without the NUL.
        o.text_length = std::strlen(text);
        o.k = 10;
        o.text_weight = 1;
        o.vector_weight = 1;
        return o;
    }

    // A unit vector on element 2, which is exactly item 3's embedding, so the vector retriever
    // ranks item 3 first.
    Vector8 query_{{0.0f, 0.0f, 1.0f}};
};

TEST_F(Search, TextSearchWithMetadata) {
    CSearchOptions o = text_options("red");
    const char* columns[] = {"title"};
    o.metadata_table = "items";
    o.metadata_columns = columns;
    o.metadata_column_count = 1;
    CResultSet* r = nullptr;
    ASSERT_EQ(qavelbase_search(h_, &o, &r), StatusCode::Ok) << qavelbase_errmsg(h_);
    ResultPtr owned(r);
    // Three columns, item_id, a score and then the one requested metadata column, so "title" lands
    // at index 2; column 1 is not checked here.
    ASSERT_EQ(qavelbase_result_column_count(r), 3u);
    EXPECT_STREQ(qavelbase_result_column_name(r, 0), "item_id");
    EXPECT_STREQ(qavelbase_result_column_name(r, 2), "title");
    // "red" matches docs rows 1 and 3 only, giving two rows.
    ASSERT_EQ(qavelbase_result_row_count(r), 2u);
    std::vector<std::string> ids = {cell_text(r, 0, 0), cell_text(r, 1, 0)};
    // The order of the rows is not asserted, so the ids are sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"i:1", "i:3"}));
    for (uint64_t row = 0; row < 2; row++) {
        // Each title must belong to the id in its own row, which shows the metadata is joined by
        // item id rather than by row position.
        EXPECT_EQ(cell_text(r, row, 2), cell_text(r, row, 0) == "i:1" ? "t:one" : "t:three");
    }
}

TEST_F(Search, HybridSearchFusesBothRetrievers) {
    CSearchOptions o = text_options("apple");
    o.vec_table = "vecs";
    // The embedding is passed as the raw bytes of query_, 32 bytes for eight float32 values.
    o.embedding = reinterpret_cast<const uint8_t*>(&query_);
    o.embedding_length = sizeof query_;
    CResultSet* r = nullptr;
    ASSERT_EQ(qavelbase_search(h_, &o, &r), StatusCode::Ok) << qavelbase_errmsg(h_);
    ResultPtr owned(r);
    // Items 1 and 2 by their text, item 3 by its vector.
    EXPECT_EQ(qavelbase_result_row_count(r), 3u);
    // With both retrievers in use, column 1 carries the fused score.
    EXPECT_STREQ(qavelbase_result_column_name(r, 1), "fused_score");
}

TEST_F(Search, RefusedRequests) {
    struct Case {
        const char* name;
        void (*change)(CSearchOptions&);
        HandleError expected;
    };
    // Each case breaks exactly one field of otherwise valid "red" options and names the error it
    // must leave on the handle.
    const std::vector<Case> cases = {
        {"text bytes without a pointer", [](CSearchOptions& o) { o.text = nullptr; },
         {StatusCode::Misuse, ErrorCategory::InvalidSearch, "InvalidSearchBytes"}},
        {"metadata columns without an array",
         [](CSearchOptions& o) {
             o.metadata_table = "items";
             // The count says one column while metadata_columns stays null.
             o.metadata_column_count = 1;
         },
         {StatusCode::Misuse, ErrorCategory::InvalidSearch, "InvalidMetadata"}},
        {"fusion 2", [](CSearchOptions& o) { o.fusion = 2; },
         {StatusCode::Misuse, ErrorCategory::InvalidSearch, "invalid fusion"}},
        {"k 0", [](CSearchOptions& o) { o.k = 0; }, {StatusCode::Misuse, ErrorCategory::InvalidSearch, "InvalidK"}},
        {"hostile table name", [](CSearchOptions& o) { o.fts_table = "docs; drop table items"; },
         {StatusCode::Misuse, ErrorCategory::InvalidSearch, "InvalidIdentifier"}},
        {"missing table", [](CSearchOptions& o) { o.fts_table = "nowhere"; },
         {StatusCode::StatementFailed, ErrorCategory::SqlError, "no such table: nowhere"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSearchOptions o = text_options("red");
        c.change(o);
        // r starts out non-null, so the check below shows that a refused search writes null to the
        // out pointer.
        CResultSet* r = stale_result();
        StatusCode st = qavelbase_search(h_, &o, &r);
        EXPECT_EQ(r, nullptr);
        EXPECT_EQ(handle_error(h_, st), c.expected);
    }
    // items still holds both of its rows, so the table name containing a semicolon was refused
    // without running anything.
    EXPECT_EQ(select("select count(*) from items"), std::vector<std::string>{"i:2"});
}

}  // namespace
}  // namespace qv::test
