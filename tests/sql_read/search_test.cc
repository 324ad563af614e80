/*
 * Checks run_search against references computed in C++ from separate single-retriever queries.
 * SetUp fills a full-text table, a vector table with each vector and its binary-quantised form,
 * and a metadata table, all from one seeded generator. lexical and semantic reproduce each
 * retriever, rrf and dbsf fuse their lists, and expect_same compares ids and scores in order.
 * Further tests cover each retriever alone, the metadata left join before and after the write
 * connection closes, hostile names being refused with schema and data left untouched, and SQL
 * failures keeping SQLite's message in last_sql_error.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/sql/search.h"
#include "engine/sql/search_sql.h"
#include "tests/sql_read/read_test_support.h"

namespace qv::test {
namespace {

// kDimensions must match float[64] and bit[64] in the schema, and each vector blob is kDimensions
// * 4 bytes.
constexpr int kItems = 1200;
constexpr int kDimensions = 64;
constexpr int kWords = 40;

// word(0) is "w100" and word(39) is "w139", so every word has four characters and queries can name
// them directly.
std::string word(int i) { return "w" + std::to_string(100 + i); }

// What score means depends on where it comes from: negated bm25 and fused scores are better when
// higher, and distances are better when lower.
struct Hit {
    int64_t id;
    double score;
};

// 1,200 documents over a skewed vocabulary, a 64-dimension vector for each,
// and metadata for every item whose id is not a multiple of 9. Everything is
// drawn from one seeded generator, so the data (and any failure) repeats.
class Search : public ::testing::Test {
protected:
    static constexpr uint64_t kSeed = 20261214;

    void SetUp() override {
        // Table x holds one row and __qavel_meta exists, so HostileNamesChangeNothing can aim at
        // real objects and check that they survive.
        f_.create(
            "create virtual table docs using fts5(body);"
            "create virtual table vecs using vec0(item_id integer primary key, embedding float[64], "
            "embedding_coarse bit[64]);"
            "create table items(id integer primary key, title text, price real);"
            "create table x(y); insert into x values (1);"
            "create table __qavel_meta(key text primary key, value)");
        // Reseeding in every SetUp gives each test the same data and the same sequence of later
        // query vectors.
        rng_.seed(kSeed);
        // One transaction wraps all the inserts.
        ASSERT_TRUE(exec_sql(f_.db(), "begin"));
        sqlite3_stmt* doc = prepare("insert into docs(rowid, body) values (?1, ?2)");
        sqlite3_stmt* vec = prepare(
            "insert into vecs(item_id, embedding, embedding_coarse) values (?1, ?2, vec_quantize_binary(?2))");
        sqlite3_stmt* item = prepare("insert into items(id, title, price) values (?1, ?2, ?3)");
        for (int id = 1; id <= kItems; id++) {
            std::string body;
            // rng_() % 9 is 0 to 8, so each document has 4 to 12 words.
            const int length = 4 + static_cast<int>(rng_() % 9);
            for (int w = 0; w < length; w++) {
                const double u = uniform();
                // Squaring skews toward low indexes, since index = floor(40 * u * u). So w100
                // comes whenever u < sqrt(1/40) ≈ 0.158, about one word in six, while u = 0.5
                // gives index 10, w110.
                body += (w > 0 ? " " : "") + word(static_cast<int>(kWords * u * u));
            }
            sqlite3_bind_int64(doc, 1, id);
            // SQLITE_TRANSIENT makes SQLite copy the text, because body is rebuilt on every
            // iteration.
            sqlite3_bind_text(doc, 2, body.c_str(), -1, SQLITE_TRANSIENT);
            step(doc);
            std::vector<float> v = random_vector();
            sqlite3_bind_int64(vec, 1, id);
            sqlite3_bind_blob(vec, 2, v.data(), kDimensions * 4, SQLITE_TRANSIENT);
            step(vec);
            // Kept per id so semantic can compute exact distances without reading the vectors
            // back.
            vectors_[id] = v;
            // Every ninth id gets no metadata row, 133 of the 1,200, so joins must produce nulls
            // for them.
            if (id % 9 != 0) {
                std::string title = "title " + std::to_string(id);
                sqlite3_bind_int64(item, 1, id);
                sqlite3_bind_text(item, 2, title.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_double(item, 3, id * 0.5);
                step(item);
            }
        }
        for (sqlite3_stmt* s : {doc, vec, item}) sqlite3_finalize(s);
        ASSERT_TRUE(exec_sql(f_.db(), "commit"));
    }

    // The top 53 bits scaled by 2^-53 give a double in [0, 1).
    double uniform() { return static_cast<double>(rng_() >> 11) * 0x1p-53; }
    std::vector<float> random_vector() {
        std::vector<float> v(kDimensions);
        // Components fall in [-1, 1).
        for (float& x : v) x = static_cast<float>(uniform() * 2 - 1);
        return v;
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(f_.db(), sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(f_.db());
        return s;
    }
    // Resetting and clearing the bindings lets each insert statement be reused for the next id.
    void step(sqlite3_stmt* s) {
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(f_.db());
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }

    // The text retriever on its own: every match with its bm25, best first
    // (ties by rowid), cut to `candidates`.
    std::vector<Hit> lexical(std::string_view text, uint32_t candidates) {
        // Sorted in C++ below by negated bm25 descending, ties by ascending id, which is the order
        // the text retriever's statement uses.
        sqlite3_stmt* s = prepare("select rowid, bm25(docs) from docs where docs match ?1");
        sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        std::vector<Hit> hits;
        while (sqlite3_step(s) == SQLITE_ROW) hits.push_back({sqlite3_column_int64(s, 0), -sqlite3_column_double(s, 1)});
        sqlite3_finalize(s);
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
        // Callers pass the candidate count for fused searches and k for the text-only search,
        // matching that statement's limit.
        if (hits.size() > candidates) hits.resize(candidates);
        return hits;
    }

    // The vector retriever on its own: the coarse neighbours from a separate
    // k-nearest-neighbour query, then every candidate's exact distance,
    // closest first (ties by id), cut to k. Scores are distances.
    std::vector<Hit> semantic(const std::vector<float>& query, uint32_t candidates, uint32_t k) {
        // Runs the coarse k-nearest-neighbour match alone with k = candidates, then scores each
        // returned id one at a time.
        sqlite3_stmt* knn = prepare(
            "select item_id from vecs where embedding_coarse match vec_quantize_binary(?1) and k = ?2");
        sqlite3_bind_blob(knn, 1, query.data(), kDimensions * 4, SQLITE_TRANSIENT);
        sqlite3_bind_int64(knn, 2, candidates);
        std::vector<int64_t> ids;
        while (sqlite3_step(knn) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(knn, 0));
        // Checking for SQLITE_DONE after the loop tells a normal end of rows apart from an error,
        // which would also stop the loop.
        EXPECT_EQ(sqlite3_errcode(f_.db()), SQLITE_DONE) << sqlite3_errmsg(f_.db());
        sqlite3_finalize(knn);
        // The coarse pass must return exactly min(candidates, 1,200) ids, so the case with 1,200
        // candidates returns every item.
        EXPECT_EQ(ids.size(), std::min<size_t>(candidates, kItems));
        std::vector<Hit> hits;
        // Distances come from the same SQL function the search uses, which lets vector-only
        // results be compared with zero tolerance.
        sqlite3_stmt* exact = prepare("select qavel_vec_distance_cosine(?1, ?2)");
        for (int64_t id : ids) {
            sqlite3_bind_blob(exact, 1, vectors_[id].data(), kDimensions * 4, SQLITE_TRANSIENT);
            sqlite3_bind_blob(exact, 2, query.data(), kDimensions * 4, SQLITE_TRANSIENT);
            EXPECT_EQ(sqlite3_step(exact), SQLITE_ROW);
            hits.push_back({id, sqlite3_column_double(exact, 0)});
            sqlite3_reset(exact);
        }
        sqlite3_finalize(exact);
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score < b.score : a.id < b.id; });
        // Cut to k, not to the candidate count. So in the fused references the vector list has k
        // entries, while the text list may have up to the candidate count.
        if (hits.size() > k) hits.resize(k);
        return hits;
    }

    // Iterating the map yields ids in ascending order. The sort then orders by score descending
    // with ascending id on ties, as fused_score desc, item_id does in the statement.
    static std::vector<Hit> best(const std::map<int64_t, double>& fused, uint32_t k) {
        std::vector<Hit> hits;
        for (auto [id, score] : fused) hits.push_back({id, score});
        std::sort(hits.begin(), hits.end(),
                  [](const Hit& a, const Hit& b) { return a.score != b.score ? a.score > b.score : a.id < b.id; });
        if (hits.size() > k) hits.resize(k);
        return hits;
    }

    // Each list adds weight / (60 + rank), with rank counted from 1. At weight 1, rank 1 adds 1/61
    // ≈ 0.0164, and an item at rank 1 in both lists with weights 0.3 and 1.7 gets 2/61. An id
    // missing from a list gets nothing from that list.
    static std::vector<Hit> rrf(const std::vector<Hit>& lex, const std::vector<Hit>& sem, double tw, double vw,
                                uint32_t k) {
        std::map<int64_t, double> fused;
        for (size_t r = 0; r < lex.size(); r++) fused[lex[r].id] += tw / (60.0 + static_cast<double>(r + 1));
        for (size_t r = 0; r < sem.size(); r++) fused[sem[r].id] += vw / (60.0 + static_cast<double>(r + 1));
        return best(fused, k);
    }

    // Each retriever's scores normalised by their own mean and sample
    // standard deviation (two passes here), a semantic score being the
    // negated distance.
    static void add_dbsf(std::map<int64_t, double>& fused, const std::vector<Hit>& hits, double sign, double weight) {
        // An empty list adds nothing. With one hit, or with all scores equal, sd is 0 and each hit
        // gets half its weight. Otherwise a score x maps to (x - mean) / (6 * sd) + 0.5, so with
        // mean 2 and sd 1, x = 5 gives 1.0 and x = 2 gives 0.5, each then times the weight.
        if (hits.empty()) return;
        double mean = 0;
        for (const Hit& h : hits) mean += sign * h.score;
        mean /= static_cast<double>(hits.size());
        double squares = 0;
        for (const Hit& h : hits) squares += (sign * h.score - mean) * (sign * h.score - mean);
        const double sd = hits.size() > 1 ? std::sqrt(squares / static_cast<double>(hits.size() - 1)) : 0.0;
        for (const Hit& h : hits) {
            fused[h.id] += sd == 0 ? weight * 0.5 : weight * ((sign * h.score - mean) / (6.0 * sd) + 0.5);
        }
    }

    static std::vector<Hit> dbsf(const std::vector<Hit>& lex, const std::vector<Hit>& sem, double tw, double vw,
                                 uint32_t k) {
        std::map<int64_t, double> fused;
        add_dbsf(fused, lex, 1.0, tw);
        // The sign -1 turns distances into scores where nearer is higher.
        add_dbsf(fused, sem, -1.0, vw);
        return best(fused, k);
    }

    // Borrows `text` and `embedding`, as a request does.
    static SearchRequest request(std::string_view text, const std::vector<float>& embedding, uint32_t k) {
        // Other fields keep their defaults: no metadata, the default candidate count and the
        // default fusion.
        SearchRequest r;
        r.fts_table = "docs";
        r.vec_table = "vecs";
        r.text = text;
        r.embedding = std::string_view(reinterpret_cast<const char*>(embedding.data()), kDimensions * 4);
        r.k = k;
        return r;
    }

    // Reads the first two columns as integer id and real score; columns is the expected column
    // count, which is 2 with no metadata.
    std::vector<Hit> run(const SearchRequest& r, uint64_t columns = 2) {
        auto table = run_search(f_.source(), heap_memory(), r);
        // On failure the message shows the error name and the last SQLite message.
        EXPECT_TRUE(table) << (table ? "" : error_name(table.error())) << " " << f_.sql().last_sql_error.message();
        if (!table) return {};
        EXPECT_EQ(table->column_count, columns);
        std::vector<Hit> hits;
        for (uint64_t i = 0; i < table->row_count; i++) {
            const TypedValue* cells = table->rows[i].cells;
            EXPECT_EQ(cells[0].tag, ValueType::Integer);
            EXPECT_EQ(cells[1].tag, ValueType::Real);
            hits.push_back({cells[0].payload.integer, cells[1].payload.real});
        }
        return hits;
    }

    // Lengths must match first, then the ids and scores at each position; a tolerance of 0 demands
    // exact scores.
    static void expect_same(const std::vector<Hit>& got, const std::vector<Hit>& want, double tolerance,
                            const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].id, want[i].id) << what << " at " << i;
            EXPECT_NEAR(got[i].score, want[i].score, tolerance) << what << " at " << i;
        }
    }

    // Counts adjacent equal scores, which shows that the order of ids among ties was compared too.
    static size_t ties(const std::vector<Hit>& hits) {
        size_t n = 0;
        for (size_t i = 1; i < hits.size(); i++) n += hits[i].score == hits[i - 1].score ? 1 : 0;
        return n;
    }

    // Every schema row, sorted by name, is joined into one string, so creating, dropping or
    // altering any object changes it.
    std::string schema() {
        sqlite3_stmt* s = prepare(
            "select group_concat(type || name || coalesce(sql, ''), '|') from "
            "(select * from sqlite_schema order by name)");
        std::string text = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "";
        sqlite3_finalize(s);
        return text;
    }

    ReadFixture f_;
    std::mt19937_64 rng_;
    std::map<int64_t, std::vector<float>> vectors_;
};

struct FusionCase {
    const char* text;
    uint32_t k;
    uint32_t candidates;  // 0: the default
    double text_weight;
    double vector_weight;
};

// The cases cover default and explicit pools, including one equal to all 1,200 items. They also
// cover k up to 60 (a default pool of 480), a zero vector weight, and AND and OR text queries.
const FusionCase kFusionCases[] = {
    {"w100", 10, 0, 1.0, 1.0},
    {"w101 OR w107", 25, 40, 0.3, 1.7},
    {"w100 AND w102", 5, 200, 1.0, 0.0},
    {"w130 OR w131 OR w139", 60, 0, 2.0, 0.5},
    {"w100 OR w101", 40, 1200, 1.0, 1.0},
};

TEST_F(Search, RrfEqualsFusionOfSeparateRetrievers) {
    size_t tied = 0;
    for (const FusionCase& c : kFusionCases) {
        std::vector<float> query = random_vector();
        SearchRequest r = request(c.text, query, c.k);
        // A candidates value of 0 leaves the flag clear, so search_candidate_count supplies the
        // default.
        r.has_candidate_count = c.candidates != 0;
        r.candidate_count = c.candidates;
        r.text_weight = c.text_weight;
        r.vector_weight = c.vector_weight;
        // Computed from the same request, so the reference uses the pool size the search will use.
        const uint32_t candidates = search_candidate_count(r);
        std::vector<Hit> want =
            rrf(lexical(c.text, candidates), semantic(query, candidates, c.k), c.text_weight, c.vector_weight, c.k);
        tied += ties(want);
        // A tolerance of 0 means fused scores must match bit for bit.
        expect_same(run(r), want, 0, c.text);
    }
    // Equal weights give items found by one retriever at the same rank equal
    // scores, so the order of ids was tested too.
    EXPECT_GT(tied, 0u);
}

TEST_F(Search, DbsfEqualsFusionOfSeparateRetrievers) {
    for (const FusionCase& c : kFusionCases) {
        std::vector<float> query = random_vector();
        SearchRequest r = request(c.text, query, c.k);
        r.fusion = Fusion::Dbsf;
        r.has_candidate_count = c.candidates != 0;
        r.candidate_count = c.candidates;
        r.text_weight = c.text_weight;
        r.vector_weight = c.vector_weight;
        const uint32_t candidates = search_candidate_count(r);
        std::vector<Hit> want =
            dbsf(lexical(c.text, candidates), semantic(query, candidates, c.k), c.text_weight, c.vector_weight, c.k);
        // The tolerance of 1e-12 allows for rounding in the mean and the deviation.
        expect_same(run(r), want, 1e-12, c.text);
    }
}

// Text only is limited to k and ranked by negated bm25. Vector only uses an explicit pool of 100
// and returns 30 distances, nearest first.
TEST_F(Search, SingleRetrieversRankTheirOwnWay) {
    std::vector<float> query = random_vector();
    SearchRequest text_only = request("w100 OR w103", query, 30);
    text_only.vec_table = {};
    std::vector<Hit> want = lexical("w100 OR w103", 30);
    // Documents of equal length and term counts score alike: ids break ties.
    EXPECT_GT(ties(want), 0u);
    expect_same(run(text_only), want, 0, "text only");

    // The empty text is allowed because no text table is named.
    SearchRequest vector_only = request("", query, 30);
    vector_only.fts_table = {};
    vector_only.has_candidate_count = true;
    vector_only.candidate_count = 100;
    std::vector<Hit> nearest = semantic(query, 100, 30);
    std::vector<Hit> got = run(vector_only);
    expect_same(got, nearest, 0, "vector only");
    for (size_t i = 1; i < got.size(); i++) EXPECT_LE(got[i - 1].score, got[i].score);
}

// Runs twice, first on the open write connection and then after closing it, when reads go through
// short-lived connections. The joined columns come after item_id and fused_score in the request's
// order, price before title. The join must keep the unjoined ids and scores row for row.
TEST_F(Search, MetadataJoinKeepsOrderAndLeavesMissingRowsNull) {
    std::vector<float> query = random_vector();
    for (bool short_lived : {false, true}) {
        if (short_lived) f_.close_write_connection_now();
        SearchRequest plain = request("w100 OR w104", query, 120);
        std::vector<Hit> want = run(plain);
        static const std::string_view columns[] = {"price", "title"};
        SearchRequest joined = plain;
        joined.metadata_table = "items";
        joined.metadata_columns = columns;
        auto table = run_search(f_.source(), heap_memory(), joined);
        ASSERT_TRUE(table) << f_.sql().last_sql_error.message();
        ASSERT_EQ(table->column_count, 4u);
        const char* names[] = {"item_id", "fused_score", "price", "title"};
        for (uint64_t i = 0; i < 4; i++) EXPECT_EQ(name_of(*table, i), names[i]);
        ASSERT_EQ(table->row_count, want.size());
        size_t missing = 0;
        for (uint64_t i = 0; i < table->row_count; i++) {
            const TypedValue* cells = table->rows[i].cells;
            const int64_t id = cells[0].payload.integer;
            EXPECT_EQ(id, want[i].id);
            EXPECT_EQ(cells[1].payload.real, want[i].score);
            // Ids that are multiples of 9 have no items row, so both metadata cells must be null.
            if (id % 9 == 0) {
                missing++;
                EXPECT_EQ(cells[2].tag, ValueType::Null);
                EXPECT_EQ(cells[3].tag, ValueType::Null);
            } else {
                EXPECT_EQ(cells[2].payload.real, id * 0.5);
                EXPECT_EQ(text_of(cells[3]), "title " + std::to_string(id));
            }
        }
        // With k at 120, some such ids are expected among the results.
        EXPECT_GT(missing, 0u);
    }
}

// Each name is tried as text table, vector table, metadata table, metadata column and id column.
// The two retriever slots fail with InvalidIdentifier and the metadata slots with InvalidMetadata.
// Afterwards the schema, capture_guard and the row counts must be as SetUp left them.
TEST_F(Search, HostileNamesChangeNothing) {
    const std::string before = schema();
    const std::string too_long(129, 'a');
    std::vector<float> query = random_vector();
    for (const std::string& name : {std::string("t;drop table x"), std::string("a-b"), std::string("sqlite_master"),
                                    std::string("__qavel_meta"), too_long, std::string("x where 1=1 --")}) {
        SearchRequest as_text = request("w100", query, 5);
        as_text.vec_table = {};
        as_text.fts_table = name;
        SearchRequest as_vector = request("w100", query, 5);
        as_vector.fts_table = {};
        as_vector.vec_table = name;
        static const std::string_view columns[] = {"title"};
        SearchRequest as_metadata = request("w100", query, 5);
        as_metadata.metadata_table = name;
        as_metadata.metadata_columns = columns;
        SearchRequest as_column = as_metadata;
        as_column.metadata_table = "items";
        // Lives only for this iteration, like the name it views.
        const std::string_view hostile[] = {name};
        as_column.metadata_columns = hostile;
        SearchRequest as_id = as_column;
        as_id.metadata_columns = columns;
        as_id.metadata_id_column = name;
        const std::pair<const SearchRequest*, Error> cases[] = {
            {&as_text, Error::InvalidIdentifier},   {&as_vector, Error::InvalidIdentifier},
            {&as_metadata, Error::InvalidMetadata}, {&as_column, Error::InvalidMetadata},
            {&as_id, Error::InvalidMetadata},
        };
        for (auto [r, error] : cases) {
            auto table = run_search(f_.source(), heap_memory(), *r);
            ASSERT_FALSE(table) << name;
            EXPECT_EQ(table.error(), error) << name;
        }
    }
    EXPECT_EQ(schema(), before);
    EXPECT_EQ(f_.sql().capture_guard, 0);
    // Closed with a checkpoint before a separate read-only connection counts rows in the file.
    f_.close_write_connection_now();
    EXPECT_EQ(count_rows(f_, "select count(*) from x"), 1);
    // 1,200 - 1,200 / 9 = 1,200 - 133 = 1,067 metadata rows.
    EXPECT_EQ(count_rows(f_, "select count(*) from items"), kItems - kItems / 9);
}

// Each request passes validation and fails inside SQLite: an unknown table, an unbalanced quote in
// the full-text query, an 8-float embedding against a 64-dimension column, and an unknown metadata
// column. Each must return SqliteError and set last_sql_error, and two cases also check SQLite's
// exact text, including the metadata alias in the column name.
TEST_F(Search, SqlFailuresKeepSqliteMessages) {
    std::vector<float> query = random_vector();
    std::vector<float> short_query(8, 0.5f);
    struct Case {
        const char* what;
        SearchRequest request;
        const char* message;  // null: any message
    };
    SearchRequest missing_table = request("w100", query, 5);
    missing_table.fts_table = "nosuch";
    SearchRequest bad_query = request("\"unbalanced", query, 5);
    SearchRequest wrong_dimension = request("w100", short_query, 5);
    // 32 bytes, the 8 floats of short_query.
    wrong_dimension.embedding = std::string_view(reinterpret_cast<const char*>(short_query.data()), 32);
    static const std::string_view missing_column[] = {"colour"};
    SearchRequest bad_column = request("w100", query, 5);
    bad_column.metadata_table = "items";
    bad_column.metadata_columns = missing_column;
    const Case cases[] = {
        {"missing table", missing_table, "no such table: nosuch"},
        {"malformed text query", bad_query, nullptr},
        {"other dimension", wrong_dimension, nullptr},
        {"missing metadata column", bad_column, "no such column: metadata.colour"},
    };
    for (const Case& c : cases) {
        // Cleared first, so is_set shows that this case set the message.
        f_.sql().last_sql_error.clear();
        auto table = run_search(f_.source(), heap_memory(), c.request);
        ASSERT_FALSE(table) << c.what;
        EXPECT_EQ(table.error(), Error::SqliteError) << c.what;
        EXPECT_TRUE(f_.sql().last_sql_error.is_set()) << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(f_.sql().last_sql_error.message(), c.message) << c.what;
        }
    }
}

}  // namespace
}  // namespace qv::test
