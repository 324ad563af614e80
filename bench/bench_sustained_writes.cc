// Sustained single-row writes through the leader's client write path of a
// loopback cluster until every member has dropped several journal segments
// (a segment holds 16,384 records, about 8,000 writes; members snapshot by
// themselves every 10,000 slots or 30 s, and the leader trims below the
// anchor every voter made durable). Meanwhile a thread per member asks it
// for its status answer again and again. Printed per member: the segments it
// dropped, its longest node-mutex holds with the step that took them, its
// longest gap between two ticks, and the p99 and longest time of a status
// answer; and for the run, the write rate and the longest time without a
// write answered.
//
// Usage: bench_sustained_writes [directory] [segments to drop] [members] [writers] [seconds at most]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "client/server/status_answer.h"
#include "client/server/write_path.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "node/runtime/lock_order.h"
#include "tests/node/support/cluster_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollStep = std::chrono::milliseconds(250);
constexpr auto kStatusPause = std::chrono::milliseconds(2);
constexpr auto kReportStep = std::chrono::seconds(10);
constexpr size_t kHoldsShown = 4;
const char* kCreate = "create table t(id integer primary key, v)";
const char* kInsert = "insert into t(v) values (?1)";

uint64_t now_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double ms(uint64_t ns) { return double(ns) / 1e6; }

struct Member {
    qv::NodeRuntime* node = nullptr;
    // Written by the member's status thread until it is joined.
    std::vector<uint64_t> status_ns;
    // The longest hold of each step name seen, and where the longest was.
    std::map<std::string, uint64_t> holds;
    uint64_t longest_tick_gap_ns = 0;
    std::set<uint64_t> sealed_seen;
    size_t sealed_now = 0;
    size_t dropped() const { return sealed_seen.size() - sealed_now; }
};

// Raises `longest` to `value` unless it holds as much.
void raise(std::atomic<uint64_t>& longest, uint64_t value) {
    uint64_t seen = longest.load();
    while (value > seen && !longest.compare_exchange_weak(seen, value)) {
    }
}

class Run {
public:
    Run(qv::test::Cluster& cluster, uint32_t members) : cluster_(cluster), members_(members) {}

    bool start() {
        for (uint32_t id = 1; id <= members_.size(); id++)
            if (!cluster_.with_node(id, [&](qv::NodeRuntime& n) { members_[id - 1].node = &n; })) return false;
        return find_leader();
    }

    // The writers and the status threads run until `stop()`.
    void launch(int writers) {
        for (Member& m : members_) {
            (void)m.node->mutex.take_longest_hold();
            m.node->longest_tick_gap_ns.exchange(0);
        }
        last_answer_ns_ = now_ns();
        for (Member& m : members_) threads_.emplace_back([this, &m] { poll_status(m); });
        for (int w = 0; w < writers; w++) threads_.emplace_back([this] { write_until_stopped(); });
    }

    void stop() {
        stopping_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        raise(longest_silence_ns_, now_ns() - last_answer_ns_.load());
    }

    // Takes every member's longest hold and tick gap, counts its segments and
    // follows the leader. Returns the fewest segments any member dropped.
    size_t observe() {
        size_t fewest = SIZE_MAX;
        for (uint32_t id = 1; id <= members_.size(); id++) {
            Member& m = members_[id - 1];
            const qv::LongestHold hold = m.node->mutex.take_longest_hold();
            if (hold.ns != 0) {
                uint64_t& kept = m.holds[hold.where()];
                kept = std::max(kept, hold.ns);
            }
            m.longest_tick_gap_ns = std::max(m.longest_tick_gap_ns, m.node->longest_tick_gap_ns.exchange(0));
            cluster_.with_node(id, [&](qv::NodeRuntime& n) {
                const auto& sealed = n.engine->journal->sealed_segments;
                for (const qv::ManifestSegment& s : sealed) m.sealed_seen.insert(s.first_slot);
                m.sealed_now = sealed.size();
            });
            fewest = std::min(fewest, m.dropped());
        }
        find_leader();
        return fewest;
    }

    uint64_t writes() const { return writes_.load(); }
    uint64_t failed_writes() const { return failed_.load(); }
    uint64_t longest_silence_ns() const { return longest_silence_ns_.load(); }
    std::vector<Member>& members() { return members_; }

private:
    bool find_leader() {
        for (uint32_t id = 1; id <= members_.size(); id++) {
            bool leads = false;
            cluster_.with_node(id, [&](qv::NodeRuntime& n) { leads = qv::paxos_is_leader(*n.engine->core); });
            if (leads) {
                leader_ = members_[id - 1].node;
                return true;
            }
        }
        return false;
    }

    void write_until_stopped() {
        const qv::TypedValue value = qv::TypedValue::of_integer(1);
        const qv::SqlStatement one{kInsert, std::strlen(kInsert), &value, 1};
        while (!stopping_) {
            qv::NodeRuntime* leader = leader_.load();
            auto written = qv::run_client_write(*leader, [&](qv::Engine& engine) -> qv::Result<qv::ExecAnswer> {
                QV_ASSIGN_OR_RETURN(qv::WriteOutcome outcome,
                                    qv::execute_write(engine, true, qv::WriteRequest::of_statements({&one, 1}), {},
                                                      nullptr));
                qv::ExecAnswer answer;
                answer.slot = outcome.slot;
                return answer;
            });
            if (!written) {
                // A leader lost: the next observation finds the new one.
                failed_++;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            writes_++;
            const uint64_t now = now_ns();
            raise(longest_silence_ns_, now - last_answer_ns_.exchange(now));
        }
    }

    void poll_status(Member& m) {
        qv::AnswerWriter writer;
        while (!stopping_) {
            writer.clear();
            const uint64_t start = now_ns();
            (void)qv::write_status_answer(*m.node, writer);
            m.status_ns.push_back(now_ns() - start);
            std::this_thread::sleep_for(kStatusPause);
        }
    }

    qv::test::Cluster& cluster_;
    std::vector<Member> members_;
    std::vector<std::thread> threads_;
    std::atomic<qv::NodeRuntime*> leader_{nullptr};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> writes_{0};
    std::atomic<uint64_t> failed_{0};
    std::atomic<uint64_t> last_answer_ns_{0};
    std::atomic<uint64_t> longest_silence_ns_{0};
};

uint64_t percentile(std::vector<uint64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

void print_member(uint32_t id, const Member& m) {
    std::vector<std::pair<uint64_t, std::string>> holds;
    for (const auto& [where, ns] : m.holds) holds.emplace_back(ns, where);
    std::sort(holds.rbegin(), holds.rend());
    std::printf("  node %u: %zu segments dropped; longest tick gap %.1f ms; status answers %zu, p99 %.2f ms, longest "
                "%.1f ms\n",
                id, m.dropped(), ms(m.longest_tick_gap_ns), m.status_ns.size(), ms(percentile(m.status_ns, 0.99)),
                ms(percentile(m.status_ns, 1.0)));
    std::printf("    longest node-mutex holds:");
    for (size_t i = 0; i < holds.size() && i < kHoldsShown; i++)
        std::printf("%s %.1f ms (%s)", i == 0 ? "" : ",", ms(holds[i].first), holds[i].second.c_str());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string parent = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    const size_t target = argc > 2 && std::atoi(argv[2]) > 0 ? size_t(std::atoi(argv[2])) : 3;
    const uint32_t voters = argc > 3 && std::atoi(argv[3]) == 5 ? 5 : 3;
    const int writers = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : 4;
    const int limit_s = argc > 5 && std::atoi(argv[5]) > 0 ? std::atoi(argv[5]) : 1200;
    std::string dir;
    if (!qv::bench::fresh_dir(parent, "sustained-writes", dir)) return 1;

    qv::test::ClusterOptions options;
    options.transport = qv::test::ClusterTransport::dev_secret_ipv4;
    options.voters = voters;
    options.data_parent = dir + "/cluster";
    qv::test::Cluster cluster(options);
    if (!cluster.start_all() || !cluster.write(kCreate, 20'000)) {
        std::fprintf(stderr, "benchmark failed: the cluster did not start\n");
        return 1;
    }
    Run run(cluster, voters);
    if (!run.start()) {
        std::fprintf(stderr, "benchmark failed: no leader\n");
        return 1;
    }
    std::printf("sustained single-row writes, %u members, %d writers, until each member dropped %zu segments "
                "(at most %d s), directory: %s\n",
                voters, writers, target, limit_s, parent.c_str());
    std::fflush(stdout);
    const auto start = Clock::now();
    auto next_report = start + kReportStep;
    run.launch(writers);
    size_t dropped = 0;
    while (dropped < target && Clock::now() - start < std::chrono::seconds(limit_s)) {
        std::this_thread::sleep_for(kPollStep);
        dropped = run.observe();
        if (Clock::now() >= next_report) {
            next_report += kReportStep;
            std::printf("  %5.0f s: %lu writes, fewest segments dropped %zu\n", qv::bench::seconds_since(start),
                        static_cast<unsigned long>(run.writes()), dropped);
            std::fflush(stdout);
        }
    }
    run.stop();
    run.observe();
    const double seconds = qv::bench::seconds_since(start);
    std::printf("  %lu writes in %.1f s (%.0f writes/s), %lu refused or failed; longest time without a write "
                "answered %.1f ms\n",
                static_cast<unsigned long>(run.writes()), seconds, double(run.writes()) / seconds,
                static_cast<unsigned long>(run.failed_writes()), ms(run.longest_silence_ns()));
    for (uint32_t id = 1; id <= voters; id++) print_member(id, run.members()[id - 1]);
    if (dropped < target) {
        std::fprintf(stderr, "benchmark failed: a member dropped fewer than %zu segments in %d s\n", target, limit_s);
        return 1;
    }
    return 0;
}
