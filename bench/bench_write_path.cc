// Single-row write throughput of the local write path beside raw SQLite (the
// same amalgamation, WAL, synchronous=FULL, one transaction per row) on the
// same disk, and the fsyncs each of our writes makes.
//
// Usage: bench_write_path [directory] [writes]
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "tests/engine/counting_fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Run {
    double seconds = 0;
    size_t fsyncs = 0;
    bool ok = false;
};

Run run_raw_sqlite(const std::string& dir, int writes) {
    Run run;
    sqlite3* db = nullptr;
    std::string path = dir + "/raw.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return run;
    sqlite3_exec(db, "pragma journal_mode = wal; pragma synchronous = full; create table t(id integer primary key, v)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into t(v) values (?1)", -1, &insert, nullptr);
    auto start = Clock::now();
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++) {
        sqlite3_bind_int64(insert, 1, i);
        run.ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    run.seconds = seconds_since(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return run;
}

Run run_engine(const std::string& dir, int writes) {
    Run run;
    qv::test::CountingFs fs;
    qv::EngineOptions options;
    options.directory = dir + "/engine";
    options.node_id = 1;
    options.storage_ceiling = qv::kStandaloneStorageCeiling;
    auto engine = qv::engine_open(fs, options);
    if (!engine) {
        std::fprintf(stderr, "open: %s\n", std::string(qv::error_name(engine.error())).c_str());
        return run;
    }
    qv::Engine& e = **engine;
    if (!qv::execute_write(e, true, qv::WriteRequest::of_script("create table t(id integer primary key, v)"), {},
                           nullptr)) {
        return run;
    }
    const char* sql = "insert into t(v) values (?1)";
    size_t syncs_before = fs.sync_count();
    auto start = Clock::now();
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++) {
        qv::TypedValue value = qv::TypedValue::of_integer(i);
        qv::SqlStatement statement{sql, std::char_traits<char>::length(sql), &value, 1};
        auto out = qv::execute_write(e, true, qv::WriteRequest::of_statements({&statement, 1}), {}, nullptr);
        if (!out) std::fprintf(stderr, "write: %s\n", std::string(qv::error_name(out.error())).c_str());
        run.ok = out.has_value();
    }
    run.seconds = seconds_since(start);
    run.fsyncs = fs.sync_count() - syncs_before;
    qv::engine_close(std::move(*engine));
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory, and
// the medians are compared: a shared disk's noise hits both alike.
int main(int argc, char** argv) {
    std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (writes <= 0) writes = 2000;
    constexpr int kRounds = 5;
    std::vector<double> raw_rates, our_rates;
    size_t fsyncs = 0;
    for (int round = 0; round < kRounds; round++) {
        std::string dir = parent + "/qv-bench-XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        Run raw = run_raw_sqlite(dir, writes);
        Run ours = run_engine(dir, writes);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (!raw.ok || !ours.ok) {
            std::fprintf(stderr, "benchmark failed\n");
            return 1;
        }
        raw_rates.push_back(writes / raw.seconds);
        our_rates.push_back(writes / ours.seconds);
        fsyncs += ours.fsyncs;
    }
    double raw_rate = median(raw_rates);
    double our_rate = median(our_rates);
    std::printf("single-row writes: %d per side, %d rounds, directory: %s\n", writes, kRounds, parent.c_str());
    std::printf("  raw sqlite (wal, synchronous=full): %10.0f writes/s (median)\n", raw_rate);
    std::printf("  qvbase local write path:            %10.0f writes/s (median)\n", our_rate);
    std::printf("  ratio (qvbase / raw sqlite):        %10.2f (target >= 0.33)\n", our_rate / raw_rate);
    std::printf("  fsyncs per qvbase write:            %10.2f\n", double(fsyncs) / (double(writes) * kRounds));
    return 0;
}
