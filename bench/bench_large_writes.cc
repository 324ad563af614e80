// Writes through the leader's client write path of a 3-node loopback cluster
// (development shared secret over 127.0.0.1) beside the standalone local
// write path, on the same disk in one run: a 64 MB blob, a batch of 1,024
// rows of 16 KB, single-row writes from one writer and from 16, with the
// leader's ballot before and after each large write, the syncs per write on
// the leader and a follower, and the process CPU per write.
//
// Usage: bench_large_writes [directory] [writes]
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/counted_cluster.h"
#include "client/server/write_path.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "tests/engine/counting_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBlobBytes = 64'000'000;
constexpr int kBatchRows = 1024;
constexpr uint64_t kRowBytes = 16 * 1024;
constexpr int kWriters = 16;
const char* kCreate = "create table t(id integer primary key, v)";
const char* kInsert = "insert into t(v) values (?1)";

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The writes both sides run, through their own paths.
using Write = std::function<bool(std::span<const qv::SqlStatement>)>;

// Each large write on its own: a failed one does not hide the other's
// figure. Zero seconds: the write failed.
struct Sizes {
    double blob_seconds = 0;
    double batch_seconds = 0;
    bool ok() const { return blob_seconds > 0 && batch_seconds > 0; }
};

double timed_write(const Write& write, std::span<const qv::SqlStatement> statements) {
    auto start = Clock::now();
    if (!write(statements)) return 0;
    return qv::bench::seconds_since(start);
}

// The batch first: the blob, the larger, is the likelier to lose a leader.
// `between` runs before each, `after` after each with its seconds.
Sizes large_writes(const Write& write, const std::function<void()>& between = {},
                   const std::function<void(bool blob, double seconds)>& after = {}) {
    Sizes sizes;
    std::vector<uint8_t> row(kRowBytes, 0x33);
    const qv::TypedValue row_value = qv::TypedValue::of_blob(row.data(), row.size());
    std::vector<qv::SqlStatement> batch(kBatchRows, qv::SqlStatement{kInsert, std::strlen(kInsert), &row_value, 1});
    if (between) between();
    sizes.batch_seconds = timed_write(write, batch);
    if (after) after(false, sizes.batch_seconds);

    std::vector<uint8_t> blob(kBlobBytes, 0x5a);
    const qv::TypedValue blob_value = qv::TypedValue::of_blob(blob.data(), blob.size());
    const qv::SqlStatement one{kInsert, std::strlen(kInsert), &blob_value, 1};
    if (between) between();
    sizes.blob_seconds = timed_write(write, {&one, 1});
    if (after) after(true, sizes.blob_seconds);
    return sizes;
}

struct Small {
    double rate = 0;
    double cpu_per_write_ms = 0;
};

// `writers` threads share `writes` single-row writes.
Small small_writes(const Write& write, int writers, int writes) {
    const qv::TypedValue value = qv::TypedValue::of_integer(1);
    const qv::SqlStatement one{kInsert, std::strlen(kInsert), &value, 1};
    std::atomic<int> next = 0;
    std::atomic<bool> ok = true;
    const double cpu0 = process_cpu_seconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; w++)
        threads.emplace_back([&] {
            while (next.fetch_add(1) < writes)
                if (!write({&one, 1})) ok = false;
        });
    for (auto& t : threads) t.join();
    const double seconds = qv::bench::seconds_since(start);
    if (!ok) return {};
    return {writes / seconds, (process_cpu_seconds() - cpu0) * 1000 / writes};
}

struct Standalone {
    Sizes sizes;
    Small one;
    double syncs_per_write = 0;
};

bool standalone(const std::string& dir, int writes, Standalone& out) {
    qv::test::CountingFs fs;
    qv::EngineOptions options;
    options.directory = dir + "/standalone";
    options.node_id = 1;
    options.storage_ceiling = qv::kStandaloneStorageCeiling;
    auto engine = qv::engine_open(fs, options);
    if (!engine) return false;
    qv::Engine& e = **engine;
    Write write = [&](std::span<const qv::SqlStatement> statements) {
        auto written = qv::execute_write(e, true, qv::WriteRequest::of_statements(statements), {}, nullptr);
        if (!written) std::fprintf(stderr, "standalone write: %s\n", std::string(qv::error_name(written.error())).c_str());
        return written.has_value();
    };
    bool ok = qv::execute_write(e, true, qv::WriteRequest::of_script(kCreate), {}, nullptr).has_value();
    if (ok) out.sizes = large_writes(write);
    const size_t syncs = fs.sync_count();
    if (ok && out.sizes.ok()) out.one = small_writes(write, 1, writes);
    out.syncs_per_write = double(fs.sync_count() - syncs) / writes;
    qv::engine_close(std::move(*engine));
    return ok && out.sizes.ok() && out.one.rate > 0;
}

struct Clustered {
    Sizes sizes;
    bool blob_kept_leader = false;
    bool batch_kept_leader = false;
    Small one;
    Small many;
    double leader_syncs = 0;
    double follower_syncs = 0;
};

bool clustered(const std::string& dir, int writes, Clustered& out) {
    std::vector<std::unique_ptr<qv::test::CountingFs>> layers;
    qv::test::Cluster cluster(qv::bench::counted_three_members(dir, layers));
    if (!cluster.start_all() || !cluster.write(kCreate, 20'000)) return false;
    std::optional<uint32_t> leader;
    qv::NodeRuntime* node = nullptr;
    // The leader settled: the one that took the last write.
    auto settle = [&] {
        leader.reset();
        for (int attempt = 0; attempt < 20 && !leader; attempt++) {
            auto settled = cluster.write("insert into t(v) values (0)", 20'000);
            if (settled) leader = settled->leader;
        }
        if (leader) cluster.with_node(*leader, [&](qv::NodeRuntime& n) { node = &n; });
        return leader.has_value();
    };
    if (!settle()) return false;
    Write write = [&](std::span<const qv::SqlStatement> statements) {
        auto written = qv::run_client_write(*node, [&](qv::Engine& engine) -> qv::Result<qv::ExecAnswer> {
                   QV_ASSIGN_OR_RETURN(qv::WriteOutcome outcome,
                                       qv::execute_write(engine, true, qv::WriteRequest::of_statements(statements),
                                                         {}, nullptr));
                   qv::ExecAnswer answer;
                   answer.slot = outcome.slot;
                   return answer;
               });
        if (!written)
            std::fprintf(stderr, "cluster write: %s\n", std::string(qv::error_name(written.error().error)).c_str());
        return written.has_value();
    };
    auto ballot = [&] {
        qv::Ballot b;
        cluster.with_node(*leader, [&](qv::NodeRuntime& n) { b = n.engine->core->ballot; });
        return b;
    };
    const uint32_t follower = *leader % 3 + 1;
    auto syncs = [&](uint32_t id) {
        size_t n = 0;
        cluster.with_node(id, [&](qv::NodeRuntime&) { n = layers[id - 1]->sync_count(); });
        return n;
    };
    const size_t leader0 = syncs(*leader), follower0 = syncs(follower);
    out.one = small_writes(write, 1, writes);
    cluster.wait_converged(20'000);
    out.leader_syncs = double(syncs(*leader) - leader0) / writes;
    out.follower_syncs = double(syncs(follower) - follower0) / writes;
    out.many = small_writes(write, kWriters, writes);
    // Last: a large write that loses the leader is reported as such, and
    // the next one starts from the leader settled again.
    qv::Ballot before;
    out.sizes = large_writes(
        write, [&] { before = settle() ? ballot() : qv::Ballot{}; },
        [&](bool blob, double seconds) { (blob ? out.blob_kept_leader : out.batch_kept_leader) = seconds > 0 && ballot() == before; });
    return out.one.rate > 0 && out.many.rate > 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    const int writes = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1000;
    std::string dir;
    if (!qv::bench::fresh_dir(parent, "large-writes", dir)) return 1;
    Standalone alone;
    Clustered cluster;
    if (!standalone(dir, writes, alone) || !clustered(dir, writes, cluster)) {
        std::fprintf(stderr, "benchmark failed\n");
        return 1;
    }
    std::printf("leader client write path, 3-node loopback cluster beside the standalone write path, directory: %s\n",
                parent.c_str());
    std::printf("  64 MB blob:            standalone %7.3f s  cluster %7.3f s  ratio %.2f  leader kept: %s\n",
                alone.sizes.blob_seconds, cluster.sizes.blob_seconds,
                cluster.sizes.blob_seconds / alone.sizes.blob_seconds, cluster.blob_kept_leader ? "yes" : "NO");
    std::printf("  1,024 rows of 16 KB:   standalone %7.3f s  cluster %7.3f s  ratio %.2f  leader kept: %s\n",
                alone.sizes.batch_seconds, cluster.sizes.batch_seconds,
                cluster.sizes.batch_seconds / alone.sizes.batch_seconds, cluster.batch_kept_leader ? "yes" : "NO");
    std::printf("  single-row, one writer: standalone %7.0f writes/s (%.2f syncs each)  cluster %7.0f writes/s  "
                "ratio %.2f\n",
                alone.one.rate, alone.syncs_per_write, cluster.one.rate, cluster.one.rate / alone.one.rate);
    std::printf("    syncs per write: leader %.2f (payload file and folder, overlapping the followers'), follower "
                "%.2f; on the critical path: a follower's payload file, folder and accept = 3\n",
                cluster.leader_syncs, cluster.follower_syncs);
    std::printf("  %d writers: %7.0f writes/s (one writer %7.0f); process CPU per write %.3f ms (one writer %.3f ms, "
                "ratio %.2f)\n",
                kWriters, cluster.many.rate, cluster.one.rate, cluster.many.cpu_per_write_ms,
                cluster.one.cpu_per_write_ms, cluster.many.cpu_per_write_ms / cluster.one.cpu_per_write_ms);
    return 0;
}
