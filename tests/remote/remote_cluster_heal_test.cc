// Five members, each a process of its own whose peer links all run through
// fault proxies, under steady single-row writes from a few clients, while
// one member at a time is cut off from its peers and then healed. Every
// member answers status throughout, writes resume soon after each heal, and
// they never stop for long while no fault is active. By default one short
// cut; QV_SOAK=1 writes until every member dropped journal segments by
// itself, then cuts a member for 10 s twice: the cut member holds the trim
// back, and the catch-up after each heal moves it far at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/remote/qavelbase_remote.h"
#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/remote/process_cluster.h"

namespace qv {
namespace {

using test::ProcessCluster;

constexpr uint32_t kMembers = 5;
constexpr int kWriters = 4;
// A member that leaves a status request unanswered for a second has left
// its peers unanswered just as long: four election timeouts (10 ticks of
// 25 ms), long enough for them to campaign. A status answer takes a few
// milliseconds, so the bound holds for a member that keeps serving, even on
// a loaded two-core machine that deschedules it for a while, and fails for
// one that stops serving for seconds.
constexpr uint64_t kStatusBoundMs = 1'000;
// How soon writes must resume after a heal, and the longest they may stop
// while no fault is active.
constexpr uint64_t kResumeBoundMs = 3'000;
constexpr uint64_t kGapBoundMs = 3'000;
constexpr uint64_t kPollPauseMs = 20;

bool soak() {
    const char* knob = std::getenv("QV_SOAK");
    return knob != nullptr && std::string_view(knob) == "1";
}

// How a run goes: writes alone for `steady_ms`, then `cuts` times a member
// cut off for `cut_ms` and healed, each heal followed by `after_heal_ms` of
// writes. With `segment_drops`, the steady writes go on until every member
// dropped a segment, writes after each heal until every member dropped one
// more, and after the last until every member dropped that many in all;
// each wait is bounded by `drop_wait_ms`.
struct Plan {
    int cuts = 1;
    uint64_t steady_ms = 0;
    uint64_t cut_ms = 0;
    uint64_t after_heal_ms = 0;
    uint64_t segment_drops = 0;
    uint64_t drop_wait_ms = 0;
};

Plan plan() {
    if (soak())
        return Plan{.cuts = 2, .steady_ms = 5'000, .cut_ms = 10'000, .after_heal_ms = 20'000, .segment_drops = 3,
                    .drop_wait_ms = 600'000};
    return Plan{.cuts = 1, .steady_ms = 2'000, .cut_ms = 3'000, .after_heal_ms = 3'000};
}

struct StatusAnswer {
    uint64_t sent_ms = 0;
    uint64_t took_ms = 0;
    bool answered = false;
    // The member's journal segments in the answer before, and in this one.
    uint64_t segments_before = 0;
    uint64_t segments = 0;
};

// Asks one member for its status again and again until stopped, through a
// pool whose only seed is that member.
class StatusPoller {
public:
    explicit StatusPoller(NativeHandle* monitor) : monitor_(monitor) {}

    void run(const std::atomic<bool>& stop) {
        while (!stop.load()) {
            const uint64_t sent = platform::monotonic_ms();
            char* text = nullptr;
            const bool answered = qavelbase_remote_status_json(monitor_, &text) == StatusCode::Ok;
            StatusAnswer answer{.sent_ms = sent, .took_ms = platform::monotonic_ms() - sent, .answered = answered,
                                .segments_before = segments_, .segments = segments_};
            if (answered) {
                const test::MemberView view = test::read_member_view(text);
                qavelbase_string_free(text);
                leader_ = view.leader.value_or(0);
                if (view.journal_segments < segments_) segment_drops_ += segments_ - view.journal_segments;
                segments_ = answer.segments = view.journal_segments;
            }
            answers_.push_back(answer);
            platform::sleep_ms(kPollPauseMs);
        }
    }

    // Read while the poller runs.
    uint32_t named_leader() const { return leader_.load(); }
    uint64_t segment_drops() const { return segment_drops_.load(); }
    // Read once the poller has ended.
    const std::vector<StatusAnswer>& answers() const { return answers_; }

private:
    NativeHandle* monitor_;
    std::vector<StatusAnswer> answers_;
    uint64_t segments_ = 0;
    std::atomic<uint32_t> leader_{0};
    std::atomic<uint64_t> segment_drops_{0};
};

// Single-row writes through a pool of its own until stopped; the time of
// each acknowledged write.
class Writer {
public:
    Writer(NativeHandle* pool, int id) : pool_(pool), id_(id) {}

    void run(const std::atomic<bool>& stop) {
        for (uint64_t i = 0; !stop.load(); i++) {
            const std::string key = "w" + std::to_string(id_) + "-" + std::to_string(i);
            const CValue values[2] = {
                CValue{.type = 3, .integer = 0, .real = 0, .data = reinterpret_cast<const uint8_t*>(key.data()),
                       .length = key.size()},
                CValue{.type = 1, .integer = id_, .real = 0, .data = nullptr, .length = 0}};
            const StatusCode st = qavelbase_remote_exec(pool_, "insert into t(k, writer) values (?, ?)", values, 2,
                                                        nullptr);
            const std::string message = st == StatusCode::Ok ? "" : qavelbase_remote_errmsg(pool_);
            if (st == StatusCode::Ok) {
                acknowledged_.push_back(platform::monotonic_ms());
            } else if (st == StatusCode::Failure && message == test::kPendingMessage) {
                const test::PendingOutcome outcome = test::settle_pending(
                    pool_, platform::monotonic_ms() + 120'000, [&](const std::string& what) { odd_[what]++; });
                if (outcome == test::PendingOutcome::Applied) acknowledged_.push_back(platform::monotonic_ms());
                if (outcome == test::PendingOutcome::Unsettled) odd_["pending write never settled"]++;
            } else if (st == StatusCode::Failure) {
                // No leader reachable within the operation budget: the gap
                // figures show it.
                failed_++;
            } else {
                odd_["write " + std::to_string(int(st)) + " " + message]++;
            }
        }
    }

    // Read once the writer has ended.
    const std::vector<uint64_t>& acknowledged() const { return acknowledged_; }
    uint64_t failed() const { return failed_; }
    const std::map<std::string, int>& odd() const { return odd_; }

private:
    NativeHandle* pool_;
    int id_;
    std::vector<uint64_t> acknowledged_;
    uint64_t failed_ = 0;
    std::map<std::string, int> odd_;
};

struct Fault {
    uint32_t member = 0;
    uint64_t cut_ms = 0;
    uint64_t healed_ms = 0;
};

// The figures of one stretch of the run: from the first write (or a cut)
// to the next cut (or the end).
struct Phase {
    std::string name;
    std::optional<Fault> fault{};
    uint64_t begin_ms = 0;
    uint64_t end_ms = 0;
    std::optional<uint64_t> resumed_after_ms{};  // the first write after the heal
    uint64_t longest_gap_ms = 0;                 // between writes, outside the fault
    uint64_t writes = 0;
    std::vector<uint64_t> longest_status_ms{};   // per member
    std::vector<uint64_t> unanswered{};          // status requests that failed, per member
};

// The longest stretch without a write in [begin, end]; `acks` sorted.
uint64_t longest_gap(const std::vector<uint64_t>& acks, uint64_t begin, uint64_t end) {
    uint64_t longest = 0, last = begin;
    for (auto at = std::upper_bound(acks.begin(), acks.end(), begin); at != acks.end() && *at < end; ++at) {
        longest = std::max(longest, *at - last);
        last = *at;
    }
    return std::max(longest, end - last);
}

std::vector<Phase> phases_of(const std::vector<Fault>& faults, uint64_t first_write_ms, uint64_t end_ms,
                             const std::vector<uint64_t>& acks, const std::deque<StatusPoller>& pollers) {
    std::vector<Phase> phases;
    phases.push_back(Phase{.name = "steady", .begin_ms = first_write_ms});
    for (size_t i = 0; i < faults.size(); i++) {
        phases.back().end_ms = faults[i].cut_ms;
        phases.push_back(Phase{.name = "heal " + std::to_string(i + 1), .fault = faults[i],
                               .begin_ms = faults[i].cut_ms});
    }
    phases.back().end_ms = end_ms;
    for (Phase& phase : phases) {
        // Writes are judged outside the fault: from the heal on.
        const uint64_t from = phase.fault ? phase.fault->healed_ms : phase.begin_ms;
        phase.longest_gap_ms = longest_gap(acks, from, phase.end_ms);
        const auto first = std::upper_bound(acks.begin(), acks.end(), from);
        if (phase.fault && first != acks.end()) phase.resumed_after_ms = *first - from;
        phase.writes = uint64_t(std::lower_bound(acks.begin(), acks.end(), phase.end_ms) -
                                std::upper_bound(acks.begin(), acks.end(), phase.begin_ms));
        for (const StatusPoller& poller : pollers) {
            uint64_t longest = 0, unanswered = 0;
            for (const StatusAnswer& a : poller.answers()) {
                if (a.sent_ms < phase.begin_ms || a.sent_ms >= phase.end_ms) continue;
                longest = std::max(longest, a.took_ms);
                unanswered += !a.answered;
            }
            phase.longest_status_ms.push_back(longest);
            phase.unanswered.push_back(unanswered);
        }
    }
    return phases;
}

// Every status answer over the bound, with the journal segments the member
// held before and after it: a drop during the answer shows what stalled it.
void print_slow_answers(const std::deque<StatusPoller>& pollers, uint64_t origin_ms) {
    for (size_t m = 0; m < pollers.size(); m++)
        for (const StatusAnswer& a : pollers[m].answers())
            if (a.took_ms > kStatusBoundMs || !a.answered)
                std::printf("member %zu: status sent at +%llu ms %s after %llu ms, journal segments %llu -> %llu\n",
                            m + 1, static_cast<unsigned long long>(a.sent_ms - origin_ms),
                            a.answered ? "answered" : "failed", static_cast<unsigned long long>(a.took_ms),
                            static_cast<unsigned long long>(a.segments_before),
                            static_cast<unsigned long long>(a.segments));
}

void print_phases(const std::vector<Phase>& phases, const std::vector<uint64_t>& drops) {
    std::printf("%-8s %-6s %-10s %-14s %-8s %s\n", "phase", "cut", "resume ms", "longest gap ms", "writes",
                "longest status ms per member");
    for (const Phase& p : phases) {
        std::string status;
        for (uint64_t ms : p.longest_status_ms) status += std::to_string(ms) + " ";
        std::printf("%-8s %-6s %-10s %-14llu %-8llu %s\n", p.name.c_str(),
                    p.fault ? std::to_string(p.fault->member).c_str() : "-",
                    p.resumed_after_ms ? std::to_string(*p.resumed_after_ms).c_str() : "-",
                    static_cast<unsigned long long>(p.longest_gap_ms), static_cast<unsigned long long>(p.writes),
                    status.c_str());
    }
    std::string dropped;
    for (uint64_t d : drops) dropped += std::to_string(d) + " ";
    std::printf("journal segments dropped per member: %s\n", dropped.c_str());
}

// The clients: a status poller per member and the writers, each through a
// pool of its own, and their threads. end() stops and joins the threads and
// closes the pools, before the members stop; the figures stay.
class Clients {
public:
    explicit Clients(const ProcessCluster& cluster) {
        for (const std::string& address : cluster.addresses()) {
            monitors_.push_back(test::open_process_cluster_pool({address}, cluster.secret(), 1));
            if (monitors_.back() != nullptr) pollers_.emplace_back(monitors_.back());
        }
        for (int w = 0; w < kWriters; w++) {
            pools_.push_back(test::open_process_cluster_pool(cluster.addresses(), cluster.secret(), 1));
            if (pools_.back() != nullptr) writers_.emplace_back(pools_.back(), w);
        }
    }
    ~Clients() { end(); }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    bool opened() const { return pollers_.size() == kMembers && writers_.size() == size_t(kWriters); }
    const std::vector<NativeHandle*>& monitors() const { return monitors_; }
    NativeHandle* pool() const { return pools_.front(); }

    void start() {
        for (StatusPoller& p : pollers_) threads_.emplace_back([&p, this] { p.run(stop_); });
        for (Writer& w : writers_) threads_.emplace_back([&w, this] { w.run(stop_); });
    }
    void end() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (NativeHandle* h : monitors_) qavelbase_remote_close(h);
        for (NativeHandle* h : pools_) qavelbase_remote_close(h);
        monitors_.clear();
        pools_.clear();
    }

    const std::deque<StatusPoller>& pollers() const { return pollers_; }
    const std::deque<Writer>& writers() const { return writers_; }

private:
    std::vector<NativeHandle*> monitors_;
    std::vector<NativeHandle*> pools_;
    // In place: a poller holds atomics, and each thread a reference.
    std::deque<StatusPoller> pollers_;
    std::deque<Writer> writers_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

TEST(RemoteClusterHeal, MembersAnswerAndWritesResumeAcrossCutsOfOneMember) {
    const Plan run = plan();
    ProcessCluster cluster(QV_CLUSTER_MEMBER, kMembers, false, true);
    // What a failed run needs to be retraced: the ports and the faults.
    std::string fault_order;
    struct PrintOnFailure {
        const ProcessCluster& cluster;
        const std::string& faults;
        ~PrintOnFailure() {
            if (::testing::Test::HasFailure())
                std::printf("%sfaults: %s\n", cluster.describe().c_str(), faults.empty() ? "none" : faults.c_str());
        }
    } print_on_failure{cluster, fault_order};
    for (uint32_t id = 1; id <= kMembers; id++) ASSERT_TRUE(cluster.start(id)) << "member " << id;

    Clients clients(cluster);
    ASSERT_TRUE(clients.opened());
    ASSERT_TRUE(test::settled_leader(cluster, clients.monitors(), 60'000)) << "no settled leader after the start";
    StatusCode created = StatusCode::Failure;
    for (uint64_t until = platform::monotonic_ms() + 60'000;
         created != StatusCode::Ok && platform::monotonic_ms() < until;) {
        created = qavelbase_remote_exec(clients.pool(),
                                        "create table if not exists t(k text not null, writer integer)", nullptr, 0,
                                        nullptr);
        if (created != StatusCode::Ok && qavelbase_remote_errmsg(clients.pool()) == test::kPendingMessage)
            test::settle_pending(clients.pool(), until, [](const std::string&) {});
    }
    ASSERT_EQ(created, StatusCode::Ok) << qavelbase_remote_errmsg(clients.pool());

    const uint64_t started_ms = platform::monotonic_ms();
    clients.start();
    const auto drops = [&] {
        std::vector<uint64_t> out;
        for (const StatusPoller& p : clients.pollers()) out.push_back(p.segment_drops());
        return out;
    };
    const auto least_drops = [&] {
        const std::vector<uint64_t> d = drops();
        return *std::min_element(d.begin(), d.end());
    };
    // Writes go on for at least `ms`, and until every member dropped
    // `segments` journal segments; false when that took too long.
    const auto keep_writing = [&](uint64_t ms, uint64_t segments) {
        const uint64_t from = platform::monotonic_ms();
        while (platform::monotonic_ms() - from < ms || least_drops() < segments) {
            if (platform::monotonic_ms() - from >= std::max(ms, run.drop_wait_ms)) return false;
            platform::sleep_ms(50);
        }
        return true;
    };

    EXPECT_TRUE(keep_writing(run.steady_ms, run.segment_drops > 0 ? 1 : 0))
        << "a member dropped no journal segment in " << run.drop_wait_ms << " ms";
    std::vector<Fault> faults;
    for (int c = 0; c < run.cuts; c++) {
        // A member no one names as leader, and not the one cut last.
        std::vector<bool> named(kMembers + 1, false);
        for (const StatusPoller& p : clients.pollers())
            if (p.named_leader() <= kMembers) named[p.named_leader()] = true;
        uint32_t cut = 0;
        for (uint32_t id = 1; id <= kMembers && cut == 0; id++)
            if (!named[id] && (faults.empty() || faults.back().member != id)) cut = id;
        ASSERT_NE(cut, 0u) << "no member to cut";
        Fault fault{.member = cut, .cut_ms = platform::monotonic_ms()};
        cluster.isolate(cut);
        platform::sleep_ms(run.cut_ms);
        cluster.heal();
        fault.healed_ms = platform::monotonic_ms();
        faults.push_back(fault);
        fault_order += "cut " + std::to_string(cut) + " at +" + std::to_string(fault.cut_ms - started_ms) +
                       " ms, healed at +" + std::to_string(fault.healed_ms - started_ms) + " ms; ";
        // The catch-up moves the trim only once the cut member's anchor
        // passes the segments it held back: writes go on until that drop.
        const uint64_t segments =
            run.segment_drops == 0 ? 0
                                   : std::max(least_drops() + 1, c + 1 == run.cuts ? run.segment_drops : 0);
        EXPECT_TRUE(keep_writing(run.after_heal_ms, segments))
            << "members dropped fewer than " << segments << " journal segments after heal " << c + 1;
    }
    const uint64_t end_ms = platform::monotonic_ms();
    clients.end();

    std::vector<uint64_t> acks;
    for (const Writer& w : clients.writers()) {
        acks.insert(acks.end(), w.acknowledged().begin(), w.acknowledged().end());
        for (const auto& [what, count] : w.odd()) ADD_FAILURE() << count << " x " << what;
    }
    std::sort(acks.begin(), acks.end());
    ASSERT_FALSE(acks.empty()) << "no write acknowledged";
    const std::vector<Phase> phases = phases_of(faults, acks.front(), end_ms, acks, clients.pollers());
    print_phases(phases, drops());
    print_slow_answers(clients.pollers(), started_ms);
    for (const Phase& p : phases) {
        if (p.fault) {
            EXPECT_TRUE(p.resumed_after_ms && *p.resumed_after_ms <= kResumeBoundMs)
                << p.name << ": writes resumed "
                << (p.resumed_after_ms ? std::to_string(*p.resumed_after_ms) + " ms" : "never") << " after the heal";
        }
        EXPECT_LE(p.longest_gap_ms, kGapBoundMs) << p.name << ": writes stopped with no fault active";
        for (uint32_t id = 1; id <= kMembers; id++) {
            EXPECT_LE(p.longest_status_ms[id - 1], kStatusBoundMs) << p.name << ": member " << id;
            EXPECT_EQ(p.unanswered[id - 1], 0u) << p.name << ": member " << id << " left status unanswered";
        }
    }
    for (uint32_t id = 1; id <= kMembers; id++) EXPECT_TRUE(cluster.stop(id)) << "member " << id;
}

}  // namespace
}  // namespace qv
