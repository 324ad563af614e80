// A long client read beside a steady writer, on a 3-node loopback cluster
// through the client protocol, and beside raw SQLite in WAL mode: a read of
// seconds (2,500 blobs of 1 MB from SQLite's random source, inside the
// default step budget) runs on one member while one client writes single
// rows through the leader and another asks the member for status. Printed
// per round: the read's length, the writer's longest gap between
// acknowledged writes, the member's longest status answer, and the
// member's longest node-mutex hold from the read's start until the entries
// that waited for it (on a follower) went in, with the most that waited.
// Rounds: the read on the leader, on a follower, and on the leader with a
// checkpoint falling due meanwhile.
//
// Usage: bench_long_read [directory]
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/server/request_loop.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace {

using qv::test::ProtocolClient;

const char* const kLongRead =
    "with recursive r(i) as (select 1 union all select i + 1 from r where i < 2500) "
    "select sum(length(randomblob(1000000))) from r";

struct Figures {
    double read_s = 0;
    uint64_t writes = 0;
    uint64_t longest_gap_ms = 0;
    uint64_t longest_status_ms = 0;  // 0: not asked
    uint64_t failed_writes = 0;
    bool read_ok = false;
    bool leader_kept = true;
    qv::LongestHold longest_hold;
    size_t most_waiting = 0;  // decided entries the member kept back at once
};

// Acknowledgement times of a writer until `stop`; the failed writes.
uint64_t write_until(const std::function<bool()>& write, const std::atomic<bool>& stop, std::vector<uint64_t>& acks) {
    uint64_t failed = 0;
    while (!stop.load()) {
        if (write())
            acks.push_back(qv::platform::monotonic_ms());
        else
            failed++;
    }
    return failed;
}

uint64_t longest_gap(const std::vector<uint64_t>& acks, uint64_t from, uint64_t to) {
    uint64_t last = from, gap = 0;
    for (uint64_t t : acks) {
        if (t < from) continue;
        gap = std::max(gap, std::min(t, to) - last);
        if (t >= to) return gap;
        last = t;
    }
    return std::max(gap, to - last);
}

// Raw SQLite: the read on one connection, single-row writes on another.
std::optional<Figures> sqlite_round(const std::string& dir) {
    const std::string path = dir + "/raw.db";
    sqlite3* writer = nullptr;
    sqlite3* reader = nullptr;
    if (sqlite3_open(path.c_str(), &writer) != SQLITE_OK || sqlite3_open(path.c_str(), &reader) != SQLITE_OK)
        return std::nullopt;
    sqlite3_exec(writer, "pragma journal_mode=wal; pragma synchronous=full; create table w(v)", nullptr, nullptr,
                 nullptr);
    std::atomic<bool> stop{false};
    std::vector<uint64_t> acks;
    uint64_t failed = 0;
    std::thread writing([&] {
        failed = write_until([&] { return sqlite3_exec(writer, "insert into w values (1)", nullptr, nullptr, nullptr) ==
                                         SQLITE_OK; },
                            stop, acks);
    });
    Figures f;
    const uint64_t from = qv::platform::monotonic_ms();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(reader, kLongRead, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        f.read_ok = sqlite3_column_int64(statement, 0) == 2'500'000'000;
    sqlite3_finalize(statement);
    const uint64_t to = qv::platform::monotonic_ms();
    stop = true;
    writing.join();
    sqlite3_close(reader);
    sqlite3_close(writer);
    f.failed_writes = failed;
    f.read_s = double(to - from) / 1e3;
    f.longest_gap_ms = longest_gap(acks, from, to);
    for (uint64_t t : acks) f.writes += t >= from && t <= to;
    return f;
}

std::optional<qv::Ballot> ballot_of(qv::test::Cluster& cluster, uint32_t id) {
    std::optional<qv::Ballot> ballot;
    cluster.with_node(id, [&](qv::NodeRuntime& node) {
        if (qv::paxos_is_leader(*node.engine->core)) ballot = node.engine->core->ballot;
    });
    return ballot;
}

// The read on `member`, the writer on `leader`, status asked of `member`.
std::optional<Figures> cluster_round(qv::test::Cluster& cluster, uint32_t member, uint32_t leader,
                                     bool checkpoint_due) {
    auto monitor = ProtocolClient::dial(cluster.settings(member));
    auto write_client = ProtocolClient::dial(cluster.settings(leader));
    if (!monitor || !write_client) return std::nullopt;
    const std::optional<qv::Ballot> before = ballot_of(cluster, leader);
    std::atomic<bool> stop{false};
    std::vector<uint64_t> acks;
    uint64_t failed = 0;
    std::thread writing([&] {
        failed = write_until(
            [&] {
                auto a = write_client->request(R"j({"op":"exec","sql":"insert into w(v) values (1)"})j");
                return a && qv::test::answer_ok(*a);
            },
            stop, acks);
    });
    std::atomic<bool> read_done{false};
    Figures f;
    const uint64_t from = qv::platform::monotonic_ms();
    std::thread reading([&] {
        auto client = ProtocolClient::dial(cluster.settings(member));
        if (client) {
            auto a = client->request(std::string(R"j({"op":"query","level":"any","sql":")j") + kLongRead + "\"}", 120'000);
            f.read_ok = a && a->find(R"("rows":[["2500000000"]])") != std::string::npos;
        }
        read_done = true;
    });
    auto waiting = [&] {
        size_t entries = 0;
        cluster.with_node(member, [&](qv::NodeRuntime& node) { entries = node.engine->apply_backlog.size(); });
        return entries;
    };
    qv::test::wait_until([&] {
        size_t leased = 0;
        cluster.with_node(member, [&](qv::NodeRuntime& node) { leased = node.engine->sql.read_pool.leased(); });
        return leased != 0 || read_done.load();
    });
    cluster.with_node(member, [](qv::NodeRuntime& node) { (void)node.mutex.take_longest_hold(); });
    // The checkpoint's interval made to have passed, once the read runs.
    if (checkpoint_due) cluster.with_node(member, [](qv::NodeRuntime& node) { node.engine->anchor_time_ns = 1; });
    while (!read_done.load()) {
        const uint64_t asked = qv::platform::monotonic_ms();
        if (!monitor->request(R"({"op":"status"})", 120'000)) break;
        f.longest_status_ms = std::max(f.longest_status_ms, qv::platform::monotonic_ms() - asked);
        f.most_waiting = std::max(f.most_waiting, waiting());
    }
    reading.join();
    // The entries that waited for the read go in (the writer still runs).
    qv::test::wait_until([&] { return waiting() == 0; }, 60'000);
    cluster.with_node(member, [&](qv::NodeRuntime& node) { f.longest_hold = node.mutex.take_longest_hold(); });
    const uint64_t to = qv::platform::monotonic_ms();
    stop = true;
    writing.join();
    f.failed_writes = failed;
    f.leader_kept = before && ballot_of(cluster, leader) == before;
    f.read_s = double(to - from) / 1e3;
    f.longest_gap_ms = longest_gap(acks, from, to);
    for (uint64_t t : acks) f.writes += t >= from && t <= to;
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("  %-44s read %5.1f s%s, %6llu writes meanwhile, writer's longest gap %6llu ms", name, f.read_s,
                f.read_ok ? "" : " (WRONG ANSWER)", static_cast<unsigned long long>(f.writes),
                static_cast<unsigned long long>(f.longest_gap_ms));
    if (f.longest_status_ms != 0)
        std::printf(", longest status %6llu ms", static_cast<unsigned long long>(f.longest_status_ms));
    if (f.longest_hold.ns != 0)
        std::printf(", longest hold %6.1f ms (%s), %zu entries waited", double(f.longest_hold.ns) / 1e6,
                    f.longest_hold.where().c_str(), f.most_waiting);
    if (f.failed_writes != 0) std::printf(", %llu writes refused", static_cast<unsigned long long>(f.failed_writes));
    if (!f.leader_kept) std::printf(", LEADER CHANGED");
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    std::string raw_dir, cluster_dir;
    if (!qv::bench::fresh_dir(parent, "long-read-local", raw_dir) ||
        !qv::bench::fresh_dir(parent, "long-read-cluster", cluster_dir))
        return 1;
    std::printf("a long read beside a steady writer, directory: %s\n", parent.c_str());
    const std::optional<Figures> raw = sqlite_round(raw_dir);
    if (!raw) return 1;
    print("raw SQLite, WAL, synchronous=full:", *raw);

    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.data_parent = cluster_dir;
    options.client_server = qv::serve_client_connection;
    qv::test::Cluster cluster(options);
    if (!cluster.start_all()) return 1;
    const std::optional<uint32_t> leader = cluster.wait_for_leader();
    if (!leader) return 1;
    {
        auto client = ProtocolClient::dial(cluster.settings(*leader));
        if (!client || !qv::test::wait_until([&] {
                auto a = client->request(R"j({"op":"exec","sql":"create table if not exists w(v)"})j");
                return a && qv::test::answer_ok(*a);
            }))
            return 1;
    }
    if (!cluster.wait_converged(20'000)) return 1;
    const uint32_t follower = *leader % 3 + 1;
    struct Round {
        const char* name;
        uint32_t member;
        bool checkpoint_due;
    };
    for (const Round& r : {Round{"cluster, the read on the leader:", *leader, false},
                           Round{"cluster, the read on a follower:", follower, false},
                           Round{"cluster, on the leader, a checkpoint due:", *leader, true}}) {
        const std::optional<Figures> f = cluster_round(cluster, r.member, *leader, r.checkpoint_due);
        if (!f) {
            std::fprintf(stderr, "benchmark failed\n");
            return 1;
        }
        print(r.name, *f);
    }
    return 0;
}
