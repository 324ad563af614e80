// Writes through the leader's client write path of a 3-node loopback cluster
// (development shared secret over 127.0.0.1) beside the standalone local
// write path, on the same disk in one run: a 64 MB blob, a batch of 1,024
// rows of 16 KB, single-row writes from one writer and from 16, the syncs
// per write on the leader and a follower, and the process CPU per write.
// Then each large write again, `runs` times, each watched for 5 s after its
// answer: the ballots of every member must not move (no election), and each
// member's longest node-mutex hold and longest gap between two ticks from
// the write's start to the end of the watch are printed.
//
// Usage: bench_large_writes [directory] [writes] [runs]
#include <sys/resource.h>

#include <array>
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
constexpr auto kWatch = std::chrono::seconds(5);
constexpr auto kWatchStep = std::chrono::milliseconds(10);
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

// One member through one watched large write, in ms.
struct MemberStalls {
    double longest_hold_ms = 0;
    double longest_tick_gap_ms = 0;
};

struct WatchedWrite {
    double seconds = 0;  // zero: the write failed
    bool kept_leader = false;
    std::array<MemberStalls, 3> members{};
};

struct Clustered {
    std::vector<WatchedWrite> blobs;
    std::vector<WatchedWrite> batches;
    Small one;
    Small many;
    double leader_syncs = 0;
    double follower_syncs = 0;
};

// Every member's promised ballot, and the leader's own: an election moves
// at least one.
struct Ballots {
    std::array<qv::Ballot, 3> promised{};
    qv::Ballot leading;
    bool operator==(const Ballots&) const = default;
};

Ballots ballots(qv::test::Cluster& cluster) {
    Ballots b;
    for (uint32_t id = 1; id <= 3; id++)
        cluster.with_node(id, [&](qv::NodeRuntime& n) {
            const qv::PaxosCore& core = *n.engine->core;
            b.promised[id - 1] = core.promised;
            if (qv::paxos_is_leader(core)) b.leading = core.ballot;
        });
    return b;
}

// Whether the ballots stay as `before` for the whole watch.
bool watch_ballots(qv::test::Cluster& cluster, const Ballots& before) {
    const auto end = Clock::now() + kWatch;
    bool kept = !before.leading.is_zero();
    while (Clock::now() < end) {
        if (ballots(cluster) != before) kept = false;
        std::this_thread::sleep_for(kWatchStep);
    }
    return kept;
}

// The member's longest node-mutex hold and tick gap since the last take.
MemberStalls take_stalls(qv::test::Cluster& cluster, uint32_t id) {
    MemberStalls stalls;
    // Taken under the mutex only to keep the runtime alive; the hold that
    // ends this lock counts in the next window.
    cluster.with_node(id, [&](qv::NodeRuntime& n) {
        stalls.longest_hold_ms = double(n.mutex.take_longest_hold_ns()) / 1e6;
        stalls.longest_tick_gap_ms = double(n.longest_tick_gap_ns.exchange(0)) / 1e6;
    });
    return stalls;
}

void print_watched(bool blob, int run, uint32_t leader, const WatchedWrite& w) {
    std::printf("  %-20s run %2d: %7.3f s  leader %u kept 5 s: %-3s  longest hold / tick gap (ms):", blob ? "64 MB blob" : "1,024 rows of 16 KB",
                run + 1, w.seconds, leader, w.kept_leader ? "yes" : "NO");
    for (size_t i = 0; i < w.members.size(); i++)
        std::printf("  node %zu %6.1f / %6.1f", i + 1, w.members[i].longest_hold_ms, w.members[i].longest_tick_gap_ms);
    std::printf("\n");
    std::fflush(stdout);
}

bool clustered(const std::string& dir, int writes, int runs, Clustered& out) {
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
    Ballots before;
    for (int run = 0; run < runs; run++)
        large_writes(
            write,
            [&] {
                before = settle() ? ballots(cluster) : Ballots{};
                for (uint32_t id = 1; id <= 3; id++) (void)take_stalls(cluster, id);
            },
            [&](bool blob, double seconds) {
                WatchedWrite watched;
                watched.seconds = seconds;
                watched.kept_leader = seconds > 0 && watch_ballots(cluster, before);
                for (uint32_t id = 1; id <= 3; id++) watched.members[id - 1] = take_stalls(cluster, id);
                (blob ? out.blobs : out.batches).push_back(watched);
                print_watched(blob, run, *leader, watched);
            });
    return out.one.rate > 0 && out.many.rate > 0;
}

// Over the watched runs of one kind: the median seconds of those answered,
// the runs that kept their leader, and each member's worst hold and gap.
struct Summary {
    double median_seconds = 0;
    int kept = 0;
    std::array<MemberStalls, 3> worst{};
};

Summary summarize(const std::vector<WatchedWrite>& runs) {
    Summary s;
    std::vector<double> answered;
    for (const WatchedWrite& w : runs) {
        if (w.seconds > 0) answered.push_back(w.seconds);
        if (w.kept_leader) s.kept++;
        for (size_t i = 0; i < w.members.size(); i++) {
            s.worst[i].longest_hold_ms = std::max(s.worst[i].longest_hold_ms, w.members[i].longest_hold_ms);
            s.worst[i].longest_tick_gap_ms =
                std::max(s.worst[i].longest_tick_gap_ms, w.members[i].longest_tick_gap_ms);
        }
    }
    s.median_seconds = qv::bench::median(answered);
    return s;
}

void print_kind(const char* name, double standalone_seconds, const std::vector<WatchedWrite>& runs) {
    const Summary s = summarize(runs);
    std::printf("  %-21s standalone %7.3f s  cluster %7.3f s (median)  ratio %.2f  leader kept 5 s after: %d of %zu\n",
                name, standalone_seconds, s.median_seconds, s.median_seconds / standalone_seconds, s.kept,
                runs.size());
    std::printf("    worst longest node-mutex hold / tick gap (ms):");
    for (size_t i = 0; i < s.worst.size(); i++)
        std::printf("  node %zu %6.1f / %6.1f", i + 1, s.worst[i].longest_hold_ms, s.worst[i].longest_tick_gap_ms);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    const int writes = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 1000;
    const int runs = argc > 3 && std::atoi(argv[3]) > 0 ? std::atoi(argv[3]) : 10;
    std::string dir;
    if (!qv::bench::fresh_dir(parent, "large-writes", dir)) return 1;
    Standalone alone;
    Clustered cluster;
    if (!standalone(dir, writes, alone) || !clustered(dir, writes, runs, cluster)) {
        std::fprintf(stderr, "benchmark failed\n");
        return 1;
    }
    std::printf("leader client write path, 3-node loopback cluster beside the standalone write path, directory: %s\n",
                parent.c_str());
    print_kind("64 MB blob:", alone.sizes.blob_seconds, cluster.blobs);
    print_kind("1,024 rows of 16 KB:", alone.sizes.batch_seconds, cluster.batches);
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
