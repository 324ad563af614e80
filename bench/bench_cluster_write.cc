// Single-row write throughput of a 3-node loopback cluster (one writer
// through the leader, development shared secret over 127.0.0.1) beside the
// standalone local write path, on the same disk in one run, with the syncs
// each write costs on the leader and on a follower.
//
// Usage: bench_cluster_write [directory] [writes]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/counted_cluster.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "tests/engine/counting_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace {

struct Run {
    double seconds = 0;
    double leader_syncs = 0;    // per write
    double follower_syncs = 0;  // per write
    bool ok = false;
};

const char* kInsert = "insert into t(v) values (1)";

Run run_standalone(const std::string& dir, int writes) {
    Run run;
    qv::test::CountingFs fs;
    qv::EngineOptions options;
    options.directory = dir + "/standalone";
    options.node_id = 1;
    options.storage_ceiling = qv::kStandaloneStorageCeiling;
    auto engine = qv::engine_open(fs, options);
    if (!engine) return run;
    qv::Engine& e = **engine;
    if (!qv::execute_write(e, true, qv::WriteRequest::of_script("create table t(id integer primary key, v)"), {},
                           nullptr))
        return run;
    const size_t syncs_before = fs.sync_count();
    const auto start = std::chrono::steady_clock::now();
    run.ok = true;
    for (int i = 0; i < writes && run.ok; i++)
        run.ok = qv::execute_write(e, true, qv::WriteRequest::of_script(kInsert), {}, nullptr).has_value();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.leader_syncs = double(fs.sync_count() - syncs_before) / writes;
    qv::engine_close(std::move(*engine));
    return run;
}

Run run_cluster(const std::string& dir, int writes) {
    Run run;
    std::vector<std::unique_ptr<qv::test::CountingFs>> layers;
    qv::test::Cluster cluster(qv::bench::counted_three_members(dir, layers));
    if (!cluster.start_all()) return run;
    if (!cluster.write("create table t(id integer primary key, v)", 20'000)) return run;
    auto leader = cluster.wait_for_leader();
    if (!leader) return run;
    const uint32_t follower = *leader % 3 + 1;
    // Read under each node's mutex: the engines sync under it.
    auto syncs = [&](uint32_t id) {
        size_t n = 0;
        cluster.with_node(id, [&](qv::NodeRuntime&) { n = layers[id - 1]->sync_count(); });
        return n;
    };
    const size_t leader_before = syncs(*leader), follower_before = syncs(follower);
    const auto start = std::chrono::steady_clock::now();
    run.ok = true;
    // Straight to the leader's engine: looking for the leader before every
    // write would wait on the followers' node mutexes.
    for (int i = 0; i < writes && run.ok; i++) run.ok = cluster.write_on(*leader, kInsert, 20'000).has_value();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The follower's last commits ride on its next sync; let it catch up.
    cluster.wait_converged(20'000);
    run.leader_syncs = double(syncs(*leader) - leader_before) / writes;
    run.follower_syncs = double(syncs(follower) - follower_before) / writes;
    return run;
}

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory,
// and the medians are compared.
int main(int argc, char** argv) {
    std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    int writes = argc > 2 ? std::atoi(argv[2]) : 1000;
    if (writes <= 0) writes = 1000;
    constexpr int kRounds = 3;
    std::vector<double> alone_rate, cluster_rate, alone_syncs, leader_syncs, follower_syncs;
    for (int round = 0; round < kRounds; round++) {
        std::string dir;
        if (!qv::bench::fresh_dir(parent, "cluster-round-" + std::to_string(round), dir)) return 1;
        Run alone = run_standalone(dir, writes);
        Run cluster = run_cluster(dir, writes);
        if (!alone.ok || !cluster.ok) {
            std::fprintf(stderr, "benchmark failed\n");
            return 1;
        }
        alone_rate.push_back(writes / alone.seconds);
        cluster_rate.push_back(writes / cluster.seconds);
        alone_syncs.push_back(alone.leader_syncs);
        leader_syncs.push_back(cluster.leader_syncs);
        follower_syncs.push_back(cluster.follower_syncs);
    }
    using qv::bench::median;
    const double alone = median(alone_rate), clustered = median(cluster_rate);
    std::printf("single-row writes through one writer: %d per side, %d rounds, directory: %s\n", writes, kRounds,
                parent.c_str());
    std::printf("  standalone local write path:     %9.0f writes/s  syncs per write %.2f\n", alone,
                median(alone_syncs));
    std::printf("  3-node loopback cluster (leader): %8.0f writes/s  syncs per write: leader %.2f, follower %.2f\n",
                clustered, median(leader_syncs), median(follower_syncs));
    std::printf("  ratio (cluster / standalone):     %8.2f (target >= 0.50)\n", clustered / alone);
    return 0;
}
