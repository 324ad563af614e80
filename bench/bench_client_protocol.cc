// The client protocol against a 3-node loopback cluster (development shared
// secret over 127.0.0.1), beside the local engine in one run: the round trip
// of "status", point reads at levels "any", "leader" and "linearizable" as ratios of the local point
// read, and single-row writes through the protocol as a ratio of the
// standalone write path.
//
// Usage: bench_client_protocol [directory] [reads] [writes]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench/bench_support.h"
#include "client/server/request_loop.h"
#include "engine/api/arena.h"
#include "engine/engine.h"
#include "engine/sql/read_query_engine.h"
#include "engine/sql/write_path.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace {

// Reads cycle through ids with 1 + i % kRows, so with 1000 rows the 1001st read (i = 1000) asks
// for id 1 again.
constexpr int kRows = 1000;
// Both sides use the same text. The local engine binds the id directly, and the protocol sends it
// as a typed "int" parameter.
const char* kPointRead = "select v from t where id = ?";

using Clock = std::chrono::steady_clock;

// Each time covers one whole loop. ok turns false at the first failed step, which stops every loop
// that follows.
struct LocalRun {
    double read_seconds = 0;
    double write_seconds = 0;
    bool ok = false;
};

// Opens a standalone engine in dir, creates and fills t, then times `reads` point reads followed
// by `writes` single-row inserts. An engine that opened is closed before returning.
LocalRun run_local(const std::string& dir, int reads, int writes) {
    LocalRun run;
    qv::EngineOptions options;
    options.directory = dir;
    options.node_id = 1;
    options.storage_ceiling = qv::kStandaloneStorageCeiling;
    auto engine = qv::engine_open(qv::platform::posix_fs(), options);
    if (!engine) return run;
    qv::Engine& e = **engine;
    // Each call runs one script through the standalone write path. Only success is kept; the
    // outcome itself is dropped.
    auto write = [&](const std::string& sql) {
        return qv::execute_write(e, true, qv::WriteRequest::of_script(sql.c_str()), {}, nullptr).has_value();
    };
    run.ok = write("create table t(id integer primary key, v)") &&
             write(qv::bench::fill_rows_sql(kRows));
    const qv::QueryLimits limits{10'000, 16u << 20, 10'000'000};
    auto start = Clock::now();
    // The loop stops at the first failed read, so read_seconds then covers only the reads made.
    // main discards any run that is not ok.
    for (int i = 0; i < reads && run.ok; i++) {
        const qv::TypedValue id = qv::TypedValue::of_integer(1 + i % kRows);
        run.ok = qv::execute_read_query(e, qv::heap_memory(), kPointRead, {&id, 1}, limits).has_value();
    }
    run.read_seconds = qv::bench::seconds_since(start);
    start = Clock::now();
    for (int i = 0; i < writes && run.ok; i++) run.ok = write("insert into t(v) values (1)");
    run.write_seconds = qv::bench::seconds_since(start);
    qv::engine_close(std::move(*engine));
    return run;
}

struct ClusterRun {
    double status_seconds = 0;
    // Indexed like kLevels: [0] any, [1] leader, [2] linearizable.
    double read_seconds[3] = {0, 0, 0};  // any, leader, linearizable
    double write_seconds = 0;
    bool ok = false;
};

const char* kLevels[3] = {"any", "leader", "linearizable"};

// Whether the request was answered "ok"; a failure says why on stderr.
bool answered(const qv::Result<std::string>& answer) {
    if (answer && qv::test::answer_ok(*answer)) return true;
    std::fprintf(stderr, "request failed: %s\n",
                 answer ? answer->c_str() : std::string(qv::error_name(answer.error())).c_str());
    return false;
}

// Starts three nodes whose client connections go to serve_client_connection and dials the leader.
// It then times, in order, status requests, point reads at each level and inserts, all through one
// client. A failed step leaves ok false and skips the rest.
ClusterRun run_cluster(const std::string& dir, int reads, int writes) {
    ClusterRun run;
    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.data_parent = dir;
    options.client_server = qv::serve_client_connection;
    qv::test::Cluster cluster(options);
    if (!cluster.start_all()) return run;
    std::optional<qv::test::ProtocolClient> client;
    auto dial_leader = [&] {
        // The old client is dropped first, so after a failed dial client is empty and the lambda
        // returns false.
        client.reset();
        if (auto leader = cluster.wait_for_leader())
            if (auto dialled = qv::test::ProtocolClient::dial(cluster.settings(*leader))) client = std::move(*dialled);
        return client.has_value();
    };
    // Follows a change of leader on a loaded machine: a "not_leader" or
    // "retry" answer did nothing, so the request goes again to the leader.
    auto ask = [&](const std::string& request) -> qv::Result<std::string> {
        // A transport error, or an answer that is not a refusal, is returned as it is. A refusal
        // is retried after a fresh dial, up to 20 retries. The last refusal is returned if the
        // retries run out or the dial fails.
        for (int attempt = 0;; attempt++) {
            auto answer = client->request(request);
            const bool refused = answer && (answer->find("\"error\":\"not_leader\"") != std::string::npos ||
                                            answer->find("\"error\":\"retry\"") != std::string::npos);
            if (!refused || attempt == 20 || !dial_leader()) return answer;
        }
    };
    // The SQL is spliced into the JSON string as it is, so it must hold no double quote or
    // backslash, as the statements here do.
    auto exec = [&](const std::string& sql) { return answered(ask(R"j({"op":"exec","sql":")j" + sql + "\"}")); };
    if (!dial_leader()) return run;
    // A new leader may still be catching up: its first write can be refused.
    run.ok = qv::test::wait_until([&] {
        auto answer = ask(R"j({"op":"exec","sql":"create table if not exists t(id integer primary key, v)"})j");
        return answer && qv::test::answer_ok(*answer);
    }) && exec(qv::bench::fill_rows_sql(kRows));
    if (!run.ok) std::fprintf(stderr, "the table was not created\n");
    auto start = Clock::now();
    // Status trips reuse `reads` as their count. main divides status_seconds by reads to get the
    // time of one trip.
    for (int i = 0; i < reads && run.ok; i++) run.ok = answered(ask(R"({"op":"status"})"));
    run.status_seconds = qv::bench::seconds_since(start);
    for (int level = 0; level < 3 && run.ok; level++) {
        start = Clock::now();
        for (int i = 0; i < reads && run.ok; i++) {
            // For i = 0 and level "any" this builds
            // {"op":"query","format":"typed-v1","sql":"select v from t where id =
            // ?","params":[{"t":"int","i":1}],"level":"any"}.
            run.ok = answered(ask(R"j({"op":"query","format":"typed-v1","sql":")j" + std::string(kPointRead) +
                                  R"j(","params":[{"t":"int","i":)j" + std::to_string(1 + i % kRows) +
                                  R"j(}],"level":")j" + kLevels[level] + "\"}"));
        }
        run.read_seconds[level] = qv::bench::seconds_since(start);
    }
    start = Clock::now();
    for (int i = 0; i < writes && run.ok; i++) run.ok = exec("insert into t(v) values (1)");
    run.write_seconds = qv::bench::seconds_since(start);
    return run;
}

}  // namespace

// The two sides alternate over several rounds, each in a fresh directory,
// and the medians are compared.
int main(int argc, char** argv) {
    const qv::bench::PairedArgs args = qv::bench::paired_args(argc, argv);
    const std::string& parent = args.parent;
    const int reads = args.reads, writes = args.writes;
    constexpr int kRounds = qv::bench::kPairedRounds;
    std::vector<double> local_reads, local_writes, cluster_writes, cluster_reads[3], status_trips;
    const bool ran = qv::bench::run_paired_rounds(
        parent, "protocol",
        [&](const std::string& dir) {
            const LocalRun local = run_local(dir, reads, writes);
            // Returning false hands the failure to run_paired_rounds, and main exits with 1 when
            // that call reports false.
            if (!local.ok) return false;
            // Stored as a rate: 10000 reads in 0.5 s give 20000 reads/s.
            local_reads.push_back(reads / local.read_seconds);
            local_writes.push_back(writes / local.write_seconds);
            return true;
        },
        [&](const std::string& dir) {
            const ClusterRun cluster = run_cluster(dir, reads, writes);
            if (!cluster.ok) return false;
            cluster_writes.push_back(writes / cluster.write_seconds);
            // Stored as seconds per trip, not as a rate, so the median times 1e6 prints
            // microseconds.
            status_trips.push_back(cluster.status_seconds / reads);
            for (int level = 0; level < 3; level++) cluster_reads[level].push_back(reads / cluster.read_seconds[level]);
            return true;
        });
    if (!ran) return 1;
    using qv::bench::median;
    std::printf("client protocol, 3-node loopback cluster (development secret), one client: %d reads and %d writes "
                "per side, %d rounds, directory: %s\n",
                reads, writes, kRounds, parent.c_str());
    std::printf("  protocol \"status\" round trip:  %9.1f us\n", median(status_trips) * 1e6);
    const double local_read = median(local_reads);
    std::printf("  local engine point read:          %9.0f reads/s\n", local_read);
    for (int level = 0; level < 3; level++) {
        const double rate = median(cluster_reads[level]);
        // A ratio below 1 means the protocol read is slower than the local one. For example, 5000
        // against 100000 reads/s prints 0.050.
        std::printf("  protocol point read, %-13s %9.0f reads/s  ratio %.3f\n", (std::string(kLevels[level]) + ":").c_str(),
                    rate, rate / local_read);
    }
    const double alone = median(local_writes);
    const double protocol = median(cluster_writes);
    std::printf("  standalone local write path:      %9.0f writes/s\n", alone);
    // Protocol write rate over standalone write rate, each a median over the rounds.
    std::printf("  protocol writes to the leader:    %9.0f writes/s  ratio %.3f\n", protocol, protocol / alone);
    return 0;
}
