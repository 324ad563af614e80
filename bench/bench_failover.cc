// Failover as a remote pool sees it: a 3-member loopback cluster whose
// members are processes of their own (development secret over 127.0.0.1),
// one client writing single rows through one pool without pause, and the
// leader SIGKILLed between two of its writes, round after round (the killed
// member is restarted before the next round). Prints, per round and as
// median and maximum, the time from the kill to the next acknowledged write,
// and beside it the election time: from the kill to the first survivor
// whose status says it leads.
//
// Usage: bench_failover [rounds]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/remote/process_cluster.h"

namespace {

using qv::StatusCode;
using qv::test::ProcessCluster;

constexpr uint32_t kMembers = 3;
constexpr uint64_t kSettleMs = 60'000;

double ms_between(uint64_t from_ns, uint64_t to_ns) { return double(to_ns - from_ns) / 1e6; }

// The writer parks between two writes when asked, so that the leader is
// killed while nothing is in flight and the next write is the first the
// pool sends after the kill.
struct Writer {
    std::atomic<bool> park{false};
    std::atomic<bool> parked{false};
    std::atomic<uint64_t> kill_ns{0};
    std::atomic<uint64_t> first_ack_after_kill_ns{0};
    std::atomic<uint64_t> acknowledged{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<bool> stop{false};
};

void write_loop(qv::NativeHandle* pool, Writer& w) {
    for (int64_t i = 0; !w.stop.load(); i++) {
        if (w.park.load()) {
            w.parked = true;
            while (w.park.load()) std::this_thread::yield();
            w.parked = false;
        }
        qv::CValue value{};
        value.type = 1;
        value.integer = i;
        if (qavelbase_remote_exec(pool, "insert into t(v) values (?)", &value, 1, nullptr) == StatusCode::Ok) {
            const uint64_t now = qv::platform::monotonic_ns();
            uint64_t none = 0;
            if (w.kill_ns.load() != 0) w.first_ack_after_kill_ns.compare_exchange_strong(none, now);
            w.acknowledged++;
        } else {
            w.failed++;
            std::fprintf(stderr, "write failed: %s\n", qavelbase_remote_errmsg(pool));
            if (std::string_view(qavelbase_remote_errmsg(pool)).starts_with("write pending")) {
                qv::CExecResult result{};
                qavelbase_remote_resolve_pending(pool, &result);
            }
        }
    }
}

// The first survivor that says it leads, polled without pause; the time it
// was seen, or none at the deadline.
std::optional<uint64_t> wait_new_leader(const ProcessCluster& cluster, const std::vector<qv::NativeHandle*>& monitors,
                                        uint32_t old_leader, uint64_t deadline_ns) {
    while (qv::platform::monotonic_ns() < deadline_ns) {
        for (uint32_t id = 1; id <= cluster.size(); id++) {
            if (id == old_leader || !cluster.running(id)) continue;
            auto view = qv::test::member_view(monitors[id - 1]);
            if (view && view->leads) return qv::platform::monotonic_ns();
        }
    }
    return std::nullopt;
}

bool wait_acknowledged(const Writer& w, uint64_t count, uint64_t deadline_ns) {
    while (w.acknowledged.load() < count) {
        if (qv::platform::monotonic_ns() >= deadline_ns) return false;
        qv::platform::sleep_ms(5);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 && std::atoi(argv[1]) >= 10 ? std::atoi(argv[1]) : 12;
    ProcessCluster cluster(QV_CLUSTER_MEMBER, kMembers, true);
    for (uint32_t id = 1; id <= kMembers; id++) {
        if (!cluster.start(id)) {
            std::fprintf(stderr, "member %u did not start\n", id);
            return 1;
        }
    }
    std::vector<qv::NativeHandle*> monitors;
    for (const std::string& address : cluster.addresses()) {
        monitors.push_back(qv::test::open_process_cluster_pool({address}, cluster.secret(), 1));
        if (monitors.back() == nullptr) return 1;
    }
    qv::NativeHandle* pool = qv::test::open_process_cluster_pool(cluster.addresses(), cluster.secret(), 0);
    if (pool == nullptr || !qv::test::agreed_leader(cluster, monitors, kSettleMs)) {
        std::fprintf(stderr, "no cluster\n");
        return 1;
    }
    StatusCode created = StatusCode::Failure;
    for (uint64_t until = qv::platform::monotonic_ms() + kSettleMs;
         created != StatusCode::Ok && qv::platform::monotonic_ms() < until;)
        created = qavelbase_remote_exec(pool, "create table if not exists t(v)", nullptr, 0, nullptr);
    if (created != StatusCode::Ok) {
        std::fprintf(stderr, "create: %s\n", qavelbase_remote_errmsg(pool));
        return 1;
    }

    Writer w;
    std::thread writer(write_loop, pool, std::ref(w));
    std::vector<double> failover_ms, election_ms;
    bool ok = true;
    for (int round = 0; round < rounds && ok; round++) {
        const uint64_t settle = qv::platform::monotonic_ns() + kSettleMs * 1'000'000;
        const std::optional<uint32_t> leader = qv::test::agreed_leader(cluster, monitors, kSettleMs);
        ok = leader && wait_acknowledged(w, w.acknowledged.load() + 50, settle);
        if (!ok) break;
        w.kill_ns = 0;
        w.first_ack_after_kill_ns = 0;
        w.park = true;
        while (!w.parked.load()) std::this_thread::yield();
        const uint64_t kill_ns = qv::platform::monotonic_ns();
        cluster.kill(*leader);
        w.kill_ns = kill_ns;
        w.park = false;
        const uint64_t deadline = kill_ns + kSettleMs * 1'000'000;
        const std::optional<uint64_t> elected = wait_new_leader(cluster, monitors, *leader, deadline);
        while (w.first_ack_after_kill_ns.load() == 0 && qv::platform::monotonic_ns() < deadline)
            qv::platform::sleep_ms(1);
        const uint64_t acked = w.first_ack_after_kill_ns.load();
        ok = elected && acked != 0;
        if (!ok) break;
        failover_ms.push_back(ms_between(kill_ns, acked));
        election_ms.push_back(ms_between(kill_ns, *elected));
        std::printf("  round %2d: killed member %u, next acknowledged write after %7.1f ms, election %7.1f ms\n",
                    round + 1, *leader, failover_ms.back(), election_ms.back());
        std::fflush(stdout);
        ok = cluster.start(*leader);
    }
    w.stop = true;
    writer.join();
    qavelbase_remote_close(pool);
    for (qv::NativeHandle* monitor : monitors) qavelbase_remote_close(monitor);
    if (!ok) {
        std::fprintf(stderr, "failover benchmark failed after %zu rounds\n", failover_ms.size());
        return 1;
    }
    using qv::bench::median;
    std::printf("remote pool failover, 3-member loopback cluster of processes, leader SIGKILLed %d times, "
                "%llu writes acknowledged, %llu failed\n",
                rounds, (unsigned long long)w.acknowledged.load(), (unsigned long long)w.failed.load());
    std::printf("  kill to next acknowledged write: median %7.1f ms, max %7.1f ms\n", median(failover_ms),
                *std::max_element(failover_ms.begin(), failover_ms.end()));
    std::printf("  kill to new leader (election):   median %7.1f ms, max %7.1f ms\n", median(election_ms),
                *std::max_element(election_ms.begin(), election_ms.end()));
    return 0;
}
