// Reads through the client protocol on a 3-node loopback cluster
// (development shared secret over 127.0.0.1), in one run:
// - point reads at level "any", one client, on the leader and on a follower;
// - 16 clients of point reads on the leader, then on one follower;
// - one client writing alone, then while six connections run reads to the
//   step budget on the leader for 10 s: the writer's latencies side by side,
//   and whether the leader's ballot stayed the same.
//
// Usage: bench_reads [directory] [reads per client]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/server/request_loop.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::test::ProtocolClient;

// Point reads cycle over ids 1 to kRows, the same ids that fill_rows_sql(kRows) puts into t during
// setup, so every key they ask for was inserted.
constexpr int kRows = 1000;
constexpr int kClients = 16;
constexpr int kHeavyReaders = 6;
constexpr double kHeavySeconds = 10;

// The bound id is 1 + i % kRows, which always lies in 1..kRows: i = 0 gives id 1, i = 999 gives
// 1000 and i = 1000 wraps back to 1.
std::string point_read(int i) {
    return R"j({"op":"query","format":"typed-v1","level":"any","sql":"select v from t where id = ?","params":[{"t":"int","i":)j" +
           std::to_string(1 + i % kRows) + "}]}";
}

// Runs to the step budget and is interrupted there.
const std::string kHeavyRead =
    R"j({"op":"query","level":"leader","sql":"with recursive c(x) as (select 1 union all select x + 1 from c) select count(*) from c"})j";

// True only when the request produced an answer and answer_ok accepts it. Otherwise it prints the
// server's answer text when one came back, or the name of the request's own error when none did.
bool answered(const qv::Result<std::string>& answer) {
    if (answer && qv::test::answer_ok(*answer)) return true;
    std::fprintf(stderr, "request failed: %s\n",
                 answer ? answer->c_str() : std::string(qv::error_name(answer.error())).c_str());
    return false;
}

// Seconds for `clients` clients, each running `reads` point reads on `node`;
// negative on a failure.
double read_clients(const qv::NodeSettings& node, int clients, int reads) {
    // Shared by every reader thread. Once one thread sets it, the others stop at their next check,
    // and the whole run returns -1 rather than a partial time.
    std::atomic<bool> failed{false};
    // All connections are dialled before the clock starts, so connection setup is never timed. A
    // failed dial returns -1 before any thread exists.
    std::vector<std::optional<ProtocolClient>> connections(clients);
    for (auto& c : connections) {
        auto dialled = ProtocolClient::dial(node);
        if (!dialled) return -1;
        c = std::move(*dialled);
    }
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; k++) {
        // Each thread uses only its own connection, connections[k]. The offset i + k staggers the
        // keys, so client 3 starts at id 4 while client 0 starts at id 1.
        threads.emplace_back([&, k] {
            for (int i = 0; i < reads && !failed.load(); i++)
                if (!answered(connections[k]->request(point_read(i + k)))) failed = true;
        });
    }
    for (auto& t : threads) t.join();
    // The time runs until the last thread joins and covers clients * reads requests in all.
    return failed.load() ? -1 : qv::bench::seconds_since(start);
}

// Percentiles are in milliseconds; writes is the number of writes that finished inside the window.
struct Latencies {
    double p50_ms = 0;
    double p99_ms = 0;
    size_t writes = 0;
};

// One client writing single rows on the leader for `seconds`.
std::optional<Latencies> write_for(const qv::NodeSettings& leader, double seconds) {
    auto client = ProtocolClient::dial(leader);
    if (!client) return std::nullopt;
    std::vector<double> ms;
    const auto start = Clock::now();
    // Elapsed time is checked before each write, so the final write can end after `seconds` has
    // passed.
    while (qv::bench::seconds_since(start) < seconds) {
        const auto t0 = Clock::now();
        // One failed write abandons the whole measurement.
        if (!answered(client->request(R"j({"op":"exec","sql":"insert into t(v) values (1)"})j"))) return std::nullopt;
        ms.push_back(qv::bench::seconds_since(t0) * 1e3);
    }
    std::sort(ms.begin(), ms.end());
    Latencies l;
    l.writes = ms.size();
    // After sorting, p50 is the element at index size/2. p99 is the element at index min(size - 1,
    // size * 99 / 100): with 250 writes that is index 247, and with 50 writes it is index 49.
    l.p50_ms = ms[ms.size() / 2];
    l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return l;
}

// Yields the ballot only while the node considers itself leader and nullopt otherwise, so a node
// that lost leadership never compares equal afterwards.
std::optional<qv::Ballot> ballot_of(qv::test::Cluster& cluster, uint32_t id) {
    std::optional<qv::Ballot> ballot;
    cluster.with_node(id, [&](qv::NodeRuntime& node) {
        if (qv::paxos_is_leader(*node.engine->core)) ballot = node.engine->core->ballot;
    });
    return ballot;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    // A missing, zero, negative or non-numeric count falls back to 2000 reads per client.
    const int reads = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 2000;
    std::string dir;
    // Fails when the directory already exists, because mkdir does not reuse one.
    if (!qv::bench::fresh_dir(parent, "reads-cluster", dir)) return 1;
    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.data_parent = dir;
    options.client_server = qv::serve_client_connection;
    qv::test::Cluster cluster(options);
    if (!cluster.start_all()) return 1;
    const std::optional<uint32_t> leader = cluster.wait_for_leader();
    if (!leader) return 1;
    // Picks a node other than the leader. With 3 nodes, leader 1 gives 2, leader 2 gives 3 and
    // leader 3 gives 1.
    const uint32_t follower = *leader % cluster.size() + 1;
    {
        auto client = ProtocolClient::dial(cluster.settings(*leader));
        if (!client) return 1;
        // Creation is retried until it is answered ok. "if not exists" lets a retry succeed even
        // when an earlier attempt already made the table.
        bool made = qv::test::wait_until([&] {
            auto a = client->request(R"j({"op":"exec","sql":"create table if not exists t(id integer primary key, v)"})j");
            return a && qv::test::answer_ok(*a);
        });
        // The fill statement is spliced into the JSON text as it is. fill_rows_sql contains no
        // double quote, so the string stays valid.
        if (!made || !answered(client->request(R"j({"op":"exec","sql":")j" + qv::bench::fill_rows_sql(kRows) + "\"}")))
            return 1;
    }
    // No read starts until the nodes have converged, so the follower reads the same table and rows
    // as the leader.
    if (!cluster.wait_converged(20'000)) return 1;

    std::printf("reads through the client protocol, 3-node loopback cluster (development secret), directory: %s\n",
                parent.c_str());
    const double leader_one = read_clients(cluster.settings(*leader), 1, reads);
    const double follower_one = read_clients(cluster.settings(follower), 1, reads);
    if (leader_one < 0 || follower_one < 0) return 1;
    // Microseconds per read are seconds / reads * 1e6. The ratio is leader time over follower
    // time: 0.2 s against 0.25 s gives 0.800, and a value below 1 means the follower is slower.
    std::printf("  point read, level any, one client: leader %7.1f us, follower %7.1f us per read; follower/leader "
                "throughput %.3f\n",
                leader_one / reads * 1e6, follower_one / reads * 1e6, leader_one / follower_one);
    const double leader_many = read_clients(cluster.settings(*leader), kClients, reads);
    const double follower_many = read_clients(cluster.settings(follower), kClients, reads);
    if (leader_many < 0 || follower_many < 0) return 1;
    // Throughput is kClients * reads / seconds. For example, 16 * 2000 reads in 4 s gives 8000
    // reads/s.
    std::printf("  point read, level any, %d clients on one node: leader %9.0f reads/s, follower %9.0f reads/s\n",
                kClients, kClients * reads / leader_many, kClients * reads / follower_many);

    // A 3-second baseline of writes runs before any heavy reader starts.
    const std::optional<Latencies> alone = write_for(cluster.settings(*leader), 3);
    if (!alone) return 1;
    const std::optional<qv::Ballot> before = ballot_of(cluster, *leader);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> heavy_done{0};
    std::vector<std::thread> heavy;
    for (int k = 0; k < kHeavyReaders; k++) {
        // Each heavy reader dials its own connection. A failed dial quietly ends that thread.
        // heavy_done counts every request that returned an answer, whether or not that answer is
        // ok.
        heavy.emplace_back([&] {
            auto client = ProtocolClient::dial(cluster.settings(*leader));
            while (client && !stop.load())
                if (client->request(kHeavyRead)) heavy_done++;
        });
    }
    const std::optional<Latencies> loaded = write_for(cluster.settings(*leader), kHeavySeconds);
    // The flag is checked only between requests, so each thread may finish its current heavy read
    // before the join returns.
    stop = true;
    for (auto& t : heavy) t.join();
    const std::optional<qv::Ballot> after = ballot_of(cluster, *leader);
    // This check comes after the joins, so an early return never leaves a joinable std::thread
    // behind, which would call std::terminate.
    if (!loaded) return 1;
    // Yes only when the same node was leader at both reads with an equal ballot. If either read
    // gives nullopt, the line prints NO.
    const bool same = before && after && *before == *after;
    std::printf("  one writer alone:                          %5zu writes, p50 %6.2f ms, p99 %6.2f ms\n", alone->writes,
                alone->p50_ms, alone->p99_ms);
    std::printf("  one writer beside %d step-budget reads:     %5zu writes, p50 %6.2f ms, p99 %6.2f ms (%llu reads "
                "to the budget in %.0f s)\n",
                kHeavyReaders, loaded->writes, loaded->p50_ms, loaded->p99_ms,
                static_cast<unsigned long long>(heavy_done.load()), kHeavySeconds);
    std::printf("  leader's ballot unchanged: %s\n", same ? "yes" : "NO (leader changed)");
    return 0;
}
