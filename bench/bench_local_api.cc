// The local native interface beside raw SQLite on the same disk, in one run:
//   1. a 1,000-row batch transaction against one raw transaction of the same
//      rows (WAL, synchronous=FULL);
//   2. point reads through qavelbase_query against a raw prepare-step loop;
//   3. a hybrid search against its two underlying raw queries (the full-text
//      top candidates and the vector nearest neighbours).
// Raw SQLite is the same amalgamation with the same vector extension. Each
// side's time and the writing thread's CPU time are printed with the ratio.
//
// Usage: bench_local_api [directory] [rounds]
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/api/qavelbase.h"
#include "engine/sql/vec_extension.h"

namespace {

using qv::StatusCode;
using qv::bench::Measure;
using qv::bench::median;
using qv::bench::Meter;
using qv::bench::SyscallCounter;

// Also bounds the point-read keys: every read asks for an id in 0..kBatchRows-1, and each of those
// ids was written by the timed batch.
constexpr int kBatchRows = 1000;
// Each item is one document and one vector, both stored under rowid i + 1, so the ids run from 1
// to kItems.
constexpr int kItems = 2000;
// Must match float[64] and bit[64] in kSchema; every vector blob is kDimensions * 4 bytes, for
// example 256 bytes here.
constexpr int kDimensions = 64;
constexpr int kPointReads = 5000;
constexpr int kSearches = 200;
constexpr int kSearchK = 10;
// The raw side binds this as the text query's limit and as the vector query's k, so each raw
// search fetches up to 80 rows from each query.
constexpr int kCandidates = 80;  // the interface's default for k = 10

// Deterministic documents and vectors, the same on both sides.
struct Corpus {
    // bodies and vectors are indexed by item; queries and query_vectors are indexed by search.
    std::vector<std::string> bodies;
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> queries;
    std::vector<std::vector<float>> query_vectors;
};

Corpus make_corpus() {
    // With a fixed seed, every run and both sides see the same corpus. Reordering the draws below
    // changes every value.
    std::mt19937_64 rng(20261214);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    // Draws from only 60 words (w100 to w159). With 8 words per body, about 1 - (59/60)^8 ≈ 12.6%
    // of bodies contain a given query word, roughly 250 of 2000, which is more than kCandidates.
    auto word = [&] { return "w" + std::to_string(100 + int(rng() % 60)); };
    auto vector = [&] {
        std::vector<float> v(kDimensions);
        for (float& x : v) x = unit(rng);
        return v;
    };
    Corpus c;
    for (int i = 0; i < kItems; i++) {
        std::string body;
        // The ternary keeps a leading space off the first word.
        for (int w = 0; w < 8; w++) body += (w ? " " : "") + word();
        c.bodies.push_back(body);
        c.vectors.push_back(vector());
    }
    // Queries are drawn only after all items, from the same generator.
    for (int i = 0; i < kSearches; i++) {
        c.queries.push_back(word());
        c.query_vectors.push_back(vector());
    }
    return c;
}

// Both sides run this same script: raw SQLite through sqlite3_exec, the engine through
// qavelbase_exec_script.
const char* const kSchema =
    "create table t(id integer primary key, v text, n integer);"
    "create virtual table docs using fts5(body);"
    "create virtual table vecs using vec0(item_id integer primary key, embedding float[64], "
    "embedding_coarse bit[64])";
const char* const kInsertRow = "insert into t(id, v, n) values (?1, ?2, ?3)";
const char* const kInsertDoc = "insert into docs(rowid, body) values (?1, ?2)";
// ?2 is used twice, so the same float blob fills the embedding and, quantized, its coarse bit
// column.
const char* const kInsertVec =
    "insert into vecs(item_id, embedding, embedding_coarse) values (?1, ?2, vec_quantize_binary(?2))";
const char* const kPointRead = "select v, n from t where id = ?1";
// Ordering by rowid after bm25 breaks ties, which keeps the candidate list deterministic.
const char* const kRawText = "select rowid from docs where docs match ?1 order by bm25(docs), rowid limit ?2";
const char* const kRawVector = "select item_id, distance from vecs where embedding match ?1 and k = ?2";

// The text is never empty, so the point reads' check for a non-empty v holds.
std::string row_text(int i) { return "row " + std::to_string(i) + " of the batch"; }

// ok stays false when a run returns early, for example when the database cannot be opened.
struct Times {
    Measure batch;   // the 1,000-row transaction, commit included
    Measure reads;   // kPointReads reads
    Measure search;  // kSearches searches
    bool ok = false;
};

// Raw SQLite ----------------------------------------------------------------

bool raw_exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs in this order: schema, the timed batch, an untimed load of documents and vectors, timed
// point reads, then timed searches. ok is chained, so after the first failure later steps are
// skipped, but each meter is still stopped.
Times run_raw(const std::string& dir, const Corpus& corpus, const SyscallCounter& counter) {
    Times times;
    sqlite3* db = nullptr;
    std::string path = dir + "/raw.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return times;
    bool ok = raw_exec(db, "pragma journal_mode = wal; pragma synchronous = full") && raw_exec(db, kSchema);

    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db, kInsertRow, -1, &insert, nullptr) == SQLITE_OK;
    // The meter starts before "begin immediate" and stops after "commit", so the batch time
    // includes taking the write lock and the durable commit.
    auto meter = std::make_unique<Meter>(counter);
    ok = ok && raw_exec(db, "begin immediate");
    for (int i = 0; ok && i < kBatchRows; i++) {
        std::string text = row_text(i);
        sqlite3_bind_int64(insert, 1, i);
        // SQLITE_TRANSIENT makes SQLite copy the bytes, because text is destroyed at the end of
        // each iteration.
        sqlite3_bind_text(insert, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 3, i * 7);
        // ok is replaced on each step, and the loop condition stops at the first row that fails.
        ok = sqlite3_step(insert) == SQLITE_DONE;
        // Reset is needed before the statement can run again; the new bindings overwrite the old
        // ones.
        sqlite3_reset(insert);
    }
    ok = ok && raw_exec(db, "commit");
    times.batch = meter->stop();
    sqlite3_finalize(insert);

    sqlite3_stmt* doc = nullptr;
    sqlite3_stmt* vec = nullptr;
    // The whole corpus load is one untimed transaction on this side.
    ok = ok && raw_exec(db, "begin") && sqlite3_prepare_v2(db, kInsertDoc, -1, &doc, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db, kInsertVec, -1, &vec, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < kItems; i++) {
        sqlite3_bind_int64(doc, 1, i + 1);
        // SQLITE_STATIC is enough here because the corpus outlives the statements.
        sqlite3_bind_text(doc, 2, corpus.bodies[i].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(vec, 1, i + 1);
        sqlite3_bind_blob(vec, 2, corpus.vectors[i].data(), kDimensions * 4, SQLITE_STATIC);
        // Short-circuit: when the document insert fails, the vector insert is not stepped.
        ok = sqlite3_step(doc) == SQLITE_DONE && sqlite3_step(vec) == SQLITE_DONE;
        sqlite3_reset(doc);
        sqlite3_reset(vec);
    }
    sqlite3_finalize(doc);
    sqlite3_finalize(vec);
    ok = ok && raw_exec(db, "commit");

    // Every read prepares its statement, as the engine does.
    meter = std::make_unique<Meter>(counter);
    for (int i = 0; ok && i < kPointReads; i++) {
        sqlite3_stmt* s = nullptr;
        ok = sqlite3_prepare_v2(db, kPointRead, -1, &s, nullptr) == SQLITE_OK;
        // 7919 mod 1000 is 919, which shares no factor with 1000, so keys cycle through all 1000
        // ids (0, 919, 838, ...) and 5000 reads hit each row five times.
        sqlite3_bind_int64(s, 1, (i * 7919) % kBatchRows);
        ok = ok && sqlite3_step(s) == SQLITE_ROW && sqlite3_column_bytes(s, 0) > 0;
        // Finalized on both paths, so no statement outlives its iteration.
        sqlite3_finalize(s);
    }
    times.reads = meter->stop();

    meter = std::make_unique<Meter>(counter);
    for (int i = 0; ok && i < kSearches; i++) {
        sqlite3_stmt* text = nullptr;
        sqlite3_stmt* vector = nullptr;
        ok = sqlite3_prepare_v2(db, kRawText, -1, &text, nullptr) == SQLITE_OK &&
             sqlite3_prepare_v2(db, kRawVector, -1, &vector, nullptr) == SQLITE_OK;
        if (ok) {
            sqlite3_bind_text(text, 1, corpus.queries[i].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(text, 2, kCandidates);
            sqlite3_bind_blob(vector, 1, corpus.query_vectors[i].data(), kDimensions * 4, SQLITE_STATIC);
            sqlite3_bind_int(vector, 2, kCandidates);
            int rc;
            // Rows are stepped and discarded; only the final return code is checked.
            while ((rc = sqlite3_step(text)) == SQLITE_ROW) {}
            ok = rc == SQLITE_DONE;
            while ((rc = sqlite3_step(vector)) == SQLITE_ROW) {}
            ok = ok && rc == SQLITE_DONE;
        }
        sqlite3_finalize(text);
        sqlite3_finalize(vector);
    }
    times.search = meter->stop();
    sqlite3_close(db);
    times.ok = ok;
    return times;
}

// The native interface --------------------------------------------------------

bool report(qv::NativeHandle* h, StatusCode st, const char* what) {
    // Prints the status as a number together with the handle's last message, then returns false so
    // callers can chain on it.
    if (st == StatusCode::Ok) return true;
    std::fprintf(stderr, "%s: status %u: %s\n", what, unsigned(st), qavelbase_errmsg(h));
    return false;
}

// Zero-initialized so that unused fields stay empty; this file uses tag 1 for integers.
qv::CValue integer(int64_t v) {
    qv::CValue c{};
    c.type = 1;
    c.integer = v;
    return c;
}

// Stores only the pointer, so the bytes must stay alive until the call that takes this value
// returns. Callers pass 3 for text and 4 for the float vectors.
qv::CValue bytes(uint32_t type, const void* data, size_t length) {
    qv::CValue c{};
    c.type = type;
    c.data = static_cast<const uint8_t*>(data);
    c.length = length;
    return c;
}

// Fills one batch per call, committed at once.
bool batch_of(qv::NativeHandle* h, int from, int to, const char* sql,
              const std::function<std::vector<qv::CValue>(int)>& params) {
    // Every row of the range goes into a single batch with a single commit; the batch is closed
    // whether or not the commit happened.
    qv::TxBatch* batch = nullptr;
    if (!report(h, qavelbase_begin(h, &batch), "begin")) return false;
    bool ok = true;
    for (int i = from; ok && i < to; i++) {
        // The returned values point into the caller's storage (texts or corpus), which outlives
        // the exec call.
        std::vector<qv::CValue> p = params(i);
        ok = report(h, qavelbase_tx_exec(batch, sql, p.data(), p.size()), "tx_exec");
    }
    ok = ok && report(h, qavelbase_tx_commit(batch, nullptr), "tx_commit");
    qavelbase_tx_close(batch);
    return ok;
}

Times run_ours(const std::string& dir, const Corpus& corpus, const SyscallCounter& counter) {
    Times times;
    qv::NativeHandle* h = nullptr;
    // Lives beside raw.db in the same round directory, so both sides share one disk.
    std::string path = dir + "/engine";
    if (qavelbase_open(path.c_str(), &h) != StatusCode::Ok) return times;
    bool ok = report(h, qavelbase_exec_script(h, kSchema, nullptr), "schema");

    std::vector<std::string> texts;
    // Built before the meter starts, giving the CValues stable storage; raw SQLite builds its text
    // inside its timed loop.
    for (int i = 0; i < kBatchRows; i++) texts.push_back(row_text(i));
    auto meter = std::make_unique<Meter>(counter);
    ok = ok && batch_of(h, 0, kBatchRows, kInsertRow, [&](int i) {
             return std::vector<qv::CValue>{integer(i), bytes(3, texts[i].data(), texts[i].size()),
                                            integer(int64_t(i) * 7)};
         });
    times.batch = meter->stop();

    // Chunks of 500: 2000 items make 4 chunks, each with a document batch and then a vector batch,
    // for 8 commits in all. This load is not timed.
    for (int from = 0; ok && from < kItems; from += 500) {
        ok = batch_of(h, from, from + 500, kInsertDoc, [&](int i) {
                 const std::string& body = corpus.bodies[i];
                 return std::vector<qv::CValue>{integer(i + 1), bytes(3, body.data(), body.size())};
             }) &&
             batch_of(h, from, from + 500, kInsertVec, [&](int i) {
                 return std::vector<qv::CValue>{integer(i + 1), bytes(4, corpus.vectors[i].data(), kDimensions * 4)};
             });
    }

    meter = std::make_unique<Meter>(counter);
    for (int i = 0; ok && i < kPointReads; i++) {
        // The same key sequence as the raw reads.
        qv::CValue key = integer((i * 7919) % kBatchRows);
        qv::CResultSet* r = nullptr;
        // Requires exactly one row; a missing key counts as a failure.
        ok = report(h, qavelbase_query(h, kPointRead, &key, 1, &r), "query") && qavelbase_result_row_count(r) == 1;
        // Freed after every query, including failed ones.
        qavelbase_result_free(r);
    }
    times.reads = meter->stop();

    meter = std::make_unique<Meter>(counter);
    for (int i = 0; ok && i < kSearches; i++) {
        // Zero-initialized, so any option not set below keeps its empty value.
        qv::CSearchOptions o{};
        o.fts_table = "docs";
        o.vec_table = "vecs";
        o.text = corpus.queries[i].c_str();
        o.text_length = corpus.queries[i].size();
        o.embedding = reinterpret_cast<const uint8_t*>(corpus.query_vectors[i].data());
        o.embedding_length = kDimensions * 4;
        // k is 10 results, while the raw side fetches kCandidates rows from each of its two
        // queries.
        o.k = kSearchK;
        o.text_weight = 1;
        o.vector_weight = 1;
        qv::CResultSet* r = nullptr;
        // An empty result counts as a failure.
        ok = report(h, qavelbase_search(h, &o, &r), "search") && qavelbase_result_row_count(r) > 0;
        qavelbase_result_free(r);
    }
    times.search = meter->stop();
    qavelbase_close(h);
    times.ok = ok;
    return times;
}

struct Side {
    std::vector<double> batch_rate, batch_cpu, read_rate, search_rate;
    // Stays -1 until the counting round sets it.
    double batch_syscalls = -1;  // from the counting round

    void add(const Times& t) {
        // Rates per second; for example, 1000 rows in 0.25 s gives 4000 rows/s.
        batch_rate.push_back(kBatchRows / t.batch.wall);
        // CPU seconds converted to milliseconds.
        batch_cpu.push_back(t.batch.cpu * 1e3);
        read_rate.push_back(kPointReads / t.reads.wall);
        search_rate.push_back(kSearches / t.search.wall);
    }
};

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory, and
// the medians are compared: a shared disk's noise hits both alike.
int main(int argc, char** argv) {
    std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    // A non-numeric argument gives 0 and falls back to 5 rounds.
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (rounds <= 0) rounds = 5;
    // Registered before either side opens a database, since both schemas need vec0.
    if (!qv::register_vec_extension()) {
        std::fprintf(stderr, "the vector extension cannot be loaded\n");
        return 1;
    }
    Corpus corpus = make_corpus();
    SyscallCounter counter;
    Side raw, ours;
    // Runs rounds + 1 iterations: rounds 0..rounds-1 are timed, and the extra last one only counts
    // system calls.
    for (int round = 0; round <= rounds; round++) {
        // The last round only counts system calls; the timed ones run
        // without the counter.
        bool counting = round == rounds;
        counter.enable(counting);
        std::string dir;
        // A fresh directory per round means both sides start from empty files.
        if (!qv::bench::fresh_dir(parent, "api-round-" + std::to_string(round), dir)) return 1;
        // Raw SQLite always runs first within a round.
        Times r = run_raw(dir, corpus, counter);
        Times o = run_ours(dir, corpus, counter);
        if (!r.ok || !o.ok) {
            std::fprintf(stderr, "benchmark failed\n");
            return 1;
        }
        // The counting round's times are discarded so the counter's overhead stays out of the
        // medians.
        if (counting) {
            raw.batch_syscalls = double(r.batch.syscalls);
            ours.batch_syscalls = double(o.batch.syscalls);
        } else {
            raw.add(r);
            ours.add(o);
        }
    }
    auto calls = [](double v) { return qv::bench::per_item(v, 1, "%.0f"); };
    std::printf("local native interface beside raw sqlite, %d rounds, directory: %s\n", rounds, parent.c_str());
    // Rate ratios are ours over raw; the CPU ratio below is raw over ours, so above 1 also means
    // the engine used less CPU.
    std::printf("  (medians; ratio = qvbase / raw sqlite, above 1 is faster)\n");
    std::printf("  %d-row batch: raw one transaction %9.0f rows/s (cpu %6.2f ms, %s syscalls), "
                "qavelbase_begin..tx_commit %9.0f rows/s (cpu %6.2f ms, %s syscalls), ratio %5.2f (target >= 0.6), "
                "cpu ratio %5.2f\n",
                kBatchRows, median(raw.batch_rate), median(raw.batch_cpu), calls(raw.batch_syscalls).c_str(),
                median(ours.batch_rate), median(ours.batch_cpu), calls(ours.batch_syscalls).c_str(),
                median(ours.batch_rate) / median(raw.batch_rate), median(raw.batch_cpu) / median(ours.batch_cpu));
    // Read rate ratio, engine over raw.
    std::printf("  point reads:  raw prepare-step %9.0f /s, qavelbase_query %9.0f /s, ratio %5.2f (target >= 1.2)\n",
                median(raw.read_rate), median(ours.read_rate), median(ours.read_rate) / median(raw.read_rate));
    std::printf("  hybrid search (k=%d over %d items): raw text+vector queries %8.0f /s, qavelbase_search %8.0f /s, "
                "ratio %5.2f (target >= 0.7)\n",
                kSearchK, kItems, median(raw.search_rate), median(ours.search_rate),
                median(ours.search_rate) / median(raw.search_rate));
    return 0;
}
