// Single-row write throughput of the local write path beside raw SQLite (the
// same amalgamation, WAL, synchronous=FULL, one transaction per row) on the
// same disk, with what each write costs: syncs through the file layer,
// system calls and CPU time of the writing thread. A third loop does only the
// file work every write owes on top of its SQLite transaction (the payload
// store with its two digests, a journal append and its sync), so the output
// shows how far the engine sits above the floor of its own design.
//
// Usage: bench_write_path [directory] [writes]
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "engine/store/payload_store.h"
#include "tests/engine/counting_fs.h"

namespace {

using qv::bench::Measure;
using qv::bench::Meter;
using qv::bench::SyscallCounter;

struct Run {
    Measure measure;
    size_t syncs = 0;
    bool ok = false;
};

Run run_raw_sqlite(const std::string& dir, int writes, const SyscallCounter& counter) {
    Run run;
    sqlite3* db = nullptr;
    std::string path = dir + "/raw.db";
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return run;
    sqlite3_exec(db, "pragma journal_mode = wal; pragma synchronous = full; create table t(id integer primary key, v)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into t(v) values (?1)", -1, &insert, nullptr);
    Meter meter(counter);
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++) {
        sqlite3_bind_int64(insert, 1, i);
        run.ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    run.measure = meter.stop();
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return run;
}

Run run_engine(const std::string& dir, int writes, const SyscallCounter& counter) {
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
    Meter meter(counter);
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++) {
        qv::TypedValue value = qv::TypedValue::of_integer(i);
        qv::SqlStatement statement{sql, std::char_traits<char>::length(sql), &value, 1};
        auto out = qv::execute_write(e, true, qv::WriteRequest::of_statements({&statement, 1}), {}, nullptr);
        if (!out) std::fprintf(stderr, "write: %s\n", std::string(qv::error_name(out.error())).c_str());
        run.ok = out.has_value();
    }
    run.measure = meter.stop();
    run.syncs = fs.sync_count() - syncs_before;
    qv::engine_close(std::move(*engine));
    return run;
}

// The payload of a one-row write on a fresh table (two pages) and the two
// journal records of its slot, each write's payload made distinct.
constexpr size_t kFloorPayloadBytes = 68 + 2 * (8 + 4096);
constexpr size_t kFloorJournalBytes = 406;

Run run_design_floor(const std::string& dir, int writes, const SyscallCounter& counter) {
    Run run;
    qv::test::CountingFs fs;
    auto root = fs.open_dir_path(dir + "/floor", true);
    if (!root) return run;
    auto store = qv::PayloadStore::open(fs, *root);
    qv::platform::OpenFlags flags;
    flags.write = true;
    flags.create = true;
    auto journal = fs.open_at(*root, "journal", flags);
    if (!store || !journal) return run;
    std::vector<uint8_t> payload(kFloorPayloadBytes, 0x5a), record(kFloorJournalBytes, 0xa5);
    size_t syncs_before = fs.sync_count();
    Meter meter(counter);
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++) {
        std::memcpy(payload.data() + 40, &i, sizeof(i));
        run.ok = store->store(payload) && fs.pwrite(*journal, uint64_t(i) * record.size(), record) &&
                 fs.sync(*journal);
    }
    run.measure = meter.stop();
    run.syncs = fs.sync_count() - syncs_before;
    fs.close(*journal);
    fs.close(*root);
    return run;
}

struct Side {
    std::vector<double> rate, cpu, system;
    double syscalls = -1;  // per write, from the counting round
    size_t syncs = 0;

    void add(const Run& run, int writes) {
        rate.push_back(writes / run.measure.wall);
        cpu.push_back(run.measure.cpu * 1e6 / writes);
        system.push_back(run.measure.system * 1e6 / writes);
        syncs += run.syncs;
    }
    void count(const Run& run, int writes) {
        syscalls = run.measure.syscalls < 0 ? -1.0 : double(run.measure.syscalls) / writes;
    }
};

std::string calls(double per_write) { return qv::bench::per_item(per_write, 1, "%.1f"); }

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory, and
// the medians are compared: a shared disk's noise hits both alike.
int main(int argc, char** argv) {
    std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    int writes = argc > 2 ? std::atoi(argv[2]) : 2000;
    if (writes <= 0) writes = 2000;
    constexpr int kRounds = 5;
    SyscallCounter counter;
    Side raw_side, our_side, floor_side;
    for (int round = 0; round <= kRounds; round++) {
        // The last round only counts system calls; the timed ones run
        // without the counter.
        bool counting = round == kRounds;
        counter.enable(counting);
        std::string dir;
        if (!qv::bench::fresh_dir(parent, "write-round-" + std::to_string(round), dir)) return 1;
        Run raw = run_raw_sqlite(dir, writes, counter);
        Run ours = run_engine(dir, writes, counter);
        Run floor = run_design_floor(dir, writes, counter);
        if (!raw.ok || !ours.ok || !floor.ok) {
            std::fprintf(stderr, "benchmark failed\n");
            return 1;
        }
        if (counting) {
            raw_side.count(raw, writes);
            our_side.count(ours, writes);
            floor_side.count(floor, writes);
        } else {
            raw_side.add(raw, writes);
            our_side.add(ours, writes);
            floor_side.add(floor, writes);
        }
    }
    using qv::bench::median;
    double raw_rate = median(raw_side.rate), our_rate = median(our_side.rate);
    double raw_cpu = median(raw_side.cpu), our_cpu = median(our_side.cpu);
    std::printf("single-row writes: %d per side, %d timed rounds and one counting system calls, directory: %s\n",
                writes, kRounds, parent.c_str());
    std::printf("  (medians per write; ratio = qvbase / raw sqlite, above 1 is faster)\n");
    std::printf("  raw sqlite (wal, synchronous=full): %9.0f writes/s  cpu %7.1f us (system %5.1f)  syscalls %s\n",
                raw_rate, raw_cpu, median(raw_side.system), calls(raw_side.syscalls).c_str());
    std::printf("  qvbase local write path:            %9.0f writes/s  cpu %7.1f us (system %5.1f)  syscalls %s  "
                "syncs %.2f\n",
                our_rate, our_cpu, median(our_side.system), calls(our_side.syscalls).c_str(),
                double(our_side.syncs) / (double(writes) * kRounds));
    std::printf("  ratio (qvbase / raw sqlite):        %9.2f (target >= 0.33; cpu ratio %.2f)\n",
                our_rate / raw_rate, raw_cpu / our_cpu);
    // What the design adds to a SQLite transaction, measured alone: raw
    // SQLite's CPU plus this is what no implementation of the design can go
    // below on this machine.
    double floor_cpu = median(floor_side.cpu);
    std::printf("  design's file work alone:           %9.0f writes/s  cpu %7.1f us (system %5.1f)  syscalls %s  "
                "syncs %.2f\n",
                median(floor_side.rate), floor_cpu, median(floor_side.system), calls(floor_side.syscalls).c_str(),
                double(floor_side.syncs) / (double(writes) * kRounds));
    std::printf("  floor (raw sqlite + file work):     cpu %7.1f us; qvbase above it %.1f us (%.0f%%)\n",
                raw_cpu + floor_cpu, our_cpu - raw_cpu - floor_cpu,
                100.0 * (our_cpu - raw_cpu - floor_cpu) / our_cpu);
    return 0;
}
