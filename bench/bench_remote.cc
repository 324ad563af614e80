// The remote pool (qavelbase_remote_*) against a 3-node loopback cluster
// (development shared secret over 127.0.0.1) beside the local native calls
// (qavelbase_*) on the same disk, in one run: point reads at each level as
// ratios of the local point read, and single-row writes as a ratio of the
// local write.
//
// Usage: bench_remote [directory] [reads] [writes]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "client/remote/qavelbase_remote.h"
#include "client/server/request_loop.h"
#include "engine/api/qavelbase.h"
#include "tests/node/support/cluster_harness.h"

namespace {

using qv::StatusCode;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000;
const char* kCreate = "create table t(id integer primary key, v)";
const char* kPointRead = "select v from t where id = ?";
const char* kInsert = "insert into t(v) values (?)";
// Indexed by the level number 0..2, which run_remote passes straight to the remote query and main
// uses for labels.
const char* kLevels[3] = {"any", "leader", "linearizable"};

// A zero-initialized CValue whose type tag is set to 1 and whose integer field is set to v.
qv::CValue integer(int64_t v) {
    qv::CValue c{};
    c.type = 1;
    c.integer = v;
    return c;
}

// Ok passes silently. Any other status is printed with its numeric code and the message, and
// returns false.
bool report(StatusCode st, const char* what, const char* message) {
    if (st == StatusCode::Ok) return true;
    std::fprintf(stderr, "%s: status %u: %s\n", what, unsigned(st), message);
    return false;
}

struct Run {
    // The local side measures only level 0, so it fills only index 0.
    double read_seconds[3] = {0, 0, 0};  // the local side fills only [0]
    double write_seconds = 0;
    // Stays false when opening fails, because measure never runs; main then treats the side as
    // failed.
    bool ok = false;
};

// The statements both sides run, through their own calls.
struct Calls {
    std::function<bool(const char* sql, const qv::CValue* params, uint64_t count)> exec;
    std::function<bool(int level, const qv::CValue& key)> point_read;
};

// Creates and fills t, then runs reads point reads at each of the first `levels` levels, each
// level timed on its own, then writes single-row inserts. It stops at the first failure, and
// run.ok keeps that failure.
void measure(const Calls& calls, int levels, int reads, int writes, Run& run) {
    run.ok = calls.exec(kCreate, nullptr, 0) && calls.exec(qv::bench::fill_rows_sql(kRows).c_str(), nullptr, 0);
    for (int level = 0; level < levels && run.ok; level++) {
        const auto start = Clock::now();
        // Keys cycle over 1..kRows, so each read should find exactly one row.
        for (int i = 0; i < reads && run.ok; i++) run.ok = calls.point_read(level, integer(1 + i % kRows));
        run.read_seconds[level] = qv::bench::seconds_since(start);
    }
    const auto start = Clock::now();
    for (int i = 0; i < writes && run.ok; i++) {
        const qv::CValue value = integer(i);
        run.ok = calls.exec(kInsert, &value, 1);
    }
    // The write time is recorded even after a failure, but main discards any run whose ok is
    // false.
    run.write_seconds = qv::bench::seconds_since(start);
}

Run run_local(const std::string& dir, int reads, int writes) {
    Run run;
    qv::NativeHandle* h = nullptr;
    // The local engine lives in its own subdirectory of the round's fresh directory.
    const std::string path = dir + "/engine";
    if (!report(qavelbase_open(path.c_str(), &h), "open", "")) return run;
    Calls calls;
    calls.exec = [&](const char* sql, const qv::CValue* params, uint64_t count) {
        return report(qavelbase_exec(h, sql, params, count, nullptr, nullptr), "exec", qavelbase_errmsg(h));
    };
    // The level is ignored here, since run_local measures a single level.
    calls.point_read = [&](int, const qv::CValue& key) {
        qv::CResultSet* r = nullptr;
        // A read counts only when the query succeeds and returns exactly one row. The && keeps the
        // row count from being read after a failed query.
        bool ok = report(qavelbase_query(h, kPointRead, &key, 1, &r), "query", qavelbase_errmsg(h)) &&
                  qavelbase_result_row_count(r) == 1;
        qavelbase_result_free(r);
        return ok;
    };
    // Only one level is measured locally, which fills read_seconds[0].
    measure(calls, 1, reads, writes, run);
    qavelbase_close(h);
    return run;
}

// The cluster's shared secret in a file of its own, as the pool reads it. The
// reader drops one trailing line end, so one is always added: a secret that
// itself ends in one keeps it.
bool write_secret_file(const std::string& path, std::span<const uint8_t> secret) {
    std::string content(secret.begin(), secret.end());
    // The line end is appended unconditionally, as the comment above requires.
    content += "\r\n";
    // O_EXCL makes this fail if the file already exists. Mode 0600 limits it to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // A short write counts as failure, and the descriptor is closed either way.
    const bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    return written;
}

Run run_remote(const std::string& dir, int reads, int writes) {
    Run run;
    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.data_parent = dir;
    options.client_server = qv::serve_client_connection;
    qv::test::Cluster cluster(options);
    if (!cluster.start_all() || !cluster.wait_for_leader()) return run;
    const std::string secret_path = dir + "/secret";
    // The secret is taken from node 1's settings; the cluster's nodes share one secret.
    if (!write_secret_file(secret_path, cluster.settings(1).transport_secret.view())) return run;
    std::vector<std::string> seeds;
    // Every node is listed as a host:port seed, ids 1 through size.
    for (uint32_t id = 1; id <= cluster.size(); id++) {
        const qv::NodeSettings s = cluster.settings(id);
        seeds.push_back(s.listen_host + ":" + std::to_string(s.listen_port));
    }
    std::vector<const char*> seed_texts;
    // The pointers refer into `seeds`, which is not changed after this and lives until run_remote
    // returns.
    for (const std::string& s : seeds) seed_texts.push_back(s.c_str());
    qv::CRemoteOptions remote{};
    remote.seeds = seed_texts.data();
    remote.seed_count = seed_texts.size();
    remote.auth_file = secret_path.c_str();
    remote.allow_psk = 1;
    qv::NativeHandle* h = nullptr;
    if (!report(qavelbase_remote_open(&remote, &h), "remote open", "")) return run;
    Calls calls;
    calls.exec = [&](const char* sql, const qv::CValue* params, uint64_t count) {
        return report(qavelbase_remote_exec(h, sql, params, count, nullptr), "remote exec",
                      qavelbase_remote_errmsg(h));
    };
    calls.point_read = [&](int level, const qv::CValue& key) {
        qv::CResultSet* r = nullptr;
        bool ok = report(qavelbase_remote_query(h, kPointRead, &key, 1, level, 0, &r), "remote query",
                         qavelbase_remote_errmsg(h)) &&
                  qavelbase_result_row_count(r) == 1;
        qavelbase_result_free(r);
        return ok;
    };
    // All three levels are measured, filling read_seconds[0..2].
    measure(calls, 3, reads, writes, run);
    // The pool closes while the cluster still exists. The cluster is destroyed only when
    // run_remote returns.
    qavelbase_remote_close(h);
    return run;
}

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory,
// and the medians are compared.
int main(int argc, char** argv) {
    // Writes default to 300 and reads to 2000 when the arguments are missing or not positive.
    const qv::bench::PairedArgs args = qv::bench::paired_args(argc, argv);
    const std::string& parent = args.parent;
    const int reads = args.reads, writes = args.writes;
    constexpr int kRounds = qv::bench::kPairedRounds;
    // Each vector gets one sample per round from its side, so kPairedRounds samples in all.
    std::vector<double> local_reads, local_writes, remote_writes, remote_reads[3];
    const bool ran = qv::bench::run_paired_rounds(
        parent, "remote",
        [&](const std::string& dir) {
            const Run local = run_local(dir, reads, writes);
            if (!local.ok) return false;
            // The sample is throughput. For example, 2000 reads in 0.05 s gives 40000 reads/s.
            local_reads.push_back(reads / local.read_seconds[0]);
            local_writes.push_back(writes / local.write_seconds);
            return true;
        },
        [&](const std::string& dir) {
            const Run remote = run_remote(dir, reads, writes);
            if (!remote.ok) return false;
            remote_writes.push_back(writes / remote.write_seconds);
            // Each level gets its own series, so the median is taken per level.
            for (int level = 0; level < 3; level++) remote_reads[level].push_back(reads / remote.read_seconds[level]);
            return true;
        });
    // A failure on either side in any round ends the run before anything is printed.
    if (!ran) return 1;
    using qv::bench::median;
    std::printf("remote pool, 3-node loopback cluster (development secret), one caller: %d reads and %d writes per "
                "side, %d rounds, directory: %s\n",
                reads, writes, kRounds, parent.c_str());
    // The median of three samples is the middle value after sorting.
    const double local_read = median(local_reads);
    std::printf("  local native point read:           %9.0f reads/s\n", local_read);
    for (int level = 0; level < 3; level++) {
        const double rate = median(remote_reads[level]);
        // The ratio is remote rate over local rate: 4000 against 40000 prints 0.100. The level
        // name gets a colon and is padded to 15 columns.
        std::printf("  remote point read, %-15s %9.0f reads/s  ratio %.3f\n",
                    (std::string(kLevels[level]) + ":").c_str(), rate, rate / local_read);
    }
    const double alone = median(local_writes), remote = median(remote_writes);
    std::printf("  local native write:                %9.0f writes/s\n", alone);
    // The write ratio is built the same way, as remote over local writes per second.
    std::printf("  remote write:                      %9.0f writes/s  ratio %.3f\n", remote, remote / alone);
    return 0;
}
