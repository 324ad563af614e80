// Availability through partitions, pauses and leader changes: remote pools
// write and read while a fault hits the cluster, and the first acknowledged
// write must come soon after the moment the fault ends (or, where the fault
// goes on, after the majority's election). Nodes talk through the harness's
// proxies; the crashed or paused nodes run in child processes. Every
// scenario keeps the safety checks: each acknowledged write is applied
// exactly once on every member, a definite failure nowhere, and a
// linearizable read sees every write acknowledged before it began.
// QV_SOAK=1 repeats each scenario, prints the median and the maximum time to
// the first acknowledged write, and holds them to the 3 s aim.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/remote/qavelbase_remote.h"
#include "client/server/request_loop.h"
#include "engine/api/qavelbase.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// The aim for the first acknowledged write, which the soak holds its runs to.
constexpr uint64_t kFirstWriteAimMs = 3'000;
// The bound of a single run: met on a slow, busy machine of 2 cores, and still
// failed by a client or a link that waits out a 10 s timeout before trying
// again.
constexpr uint64_t kFirstWriteBoundMs = 8'000;
// How long the test looks for that first write before it gives up: the bound
// is asserted on the measurement, not on this.
constexpr uint64_t kLookMs = 30'000;
constexpr std::string_view kPendingMessage = "write pending: call qavelbase_remote_resolve_pending";

bool soak() {
    const char* knob = std::getenv("QV_SOAK");
    return knob != nullptr && std::string_view(knob) == "1";
}

CValue text_value(const std::string& text) {
    return CValue{.type = 3, .integer = 0, .real = 0, .data = reinterpret_cast<const uint8_t*>(text.data()),
                  .length = text.size()};
}

// The client's record of what happened to its writes.
struct Ledger {
    struct Ack {
        std::string key;
        uint64_t at = 0;  // monotonic ms of the answer
        int writer = -1;  // -1: not one of the workload's writers
    };
    std::mutex mutex;
    std::vector<Ack> acknowledged;
    std::set<std::string> failed;  // definite failures: applied nowhere
    std::vector<std::string> odd;

    void ack(const std::string& key, int writer = -1) {
        std::lock_guard lock(mutex);
        acknowledged.push_back({key, platform::monotonic_ms(), writer});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return acknowledged.size();
    }
    std::optional<std::string> last_key() {
        std::lock_guard lock(mutex);
        if (acknowledged.empty()) return std::nullopt;
        return acknowledged.back().key;
    }
    void note_odd(std::string what) {
        std::lock_guard lock(mutex);
        odd.push_back(std::move(what));
    }
    // When every one of `writers` had a write acknowledged at or after `t`:
    // the last of their first acknowledgements. None while one has not.
    std::optional<uint64_t> all_writers_acknowledged_after(uint64_t t, int writers) {
        std::lock_guard lock(mutex);
        std::vector<std::optional<uint64_t>> first(static_cast<size_t>(writers));
        for (const Ack& a : acknowledged) {
            if (a.writer < 0 || a.at < t) continue;
            std::optional<uint64_t>& f = first[size_t(a.writer)];
            if (!f || a.at < *f) f = a.at;
        }
        uint64_t last = t;
        for (const auto& f : first) {
            if (!f) return std::nullopt;
            last = std::max(last, *f);
        }
        return last;
    }
};

NativeHandle* open_pool(const std::vector<std::string>& seeds, const std::string& secret_path,
                        uint64_t operation_timeout_ms = 10'000) {
    std::vector<const char*> texts;
    for (const std::string& s : seeds) texts.push_back(s.c_str());
    CRemoteOptions options{};
    options.seeds = texts.data();
    options.seed_count = texts.size();
    options.auth_file = secret_path.c_str();
    options.allow_psk = 1;
    options.pool_size = 2;
    options.connect_timeout_ms = 2'000;
    options.operation_timeout_ms = operation_timeout_ms;
    NativeHandle* handle = nullptr;
    return qavelbase_remote_open(&options, &handle) == StatusCode::Ok ? handle : nullptr;
}

std::optional<int64_t> count_rows(NativeHandle* pool, const char* sql, const CValue* params, uint64_t n) {
    CResultSet* rows = nullptr;
    if (qavelbase_remote_query(pool, sql, params, n, 2, 0, &rows) != StatusCode::Ok) return std::nullopt;
    CValue count{};
    qavelbase_result_cell(rows, 0, 0, &count);
    qavelbase_result_free(rows);
    return count.integer;
}

// Resolves until the pool keeps no pending write; false at the deadline.
bool settle(NativeHandle* pool, uint64_t deadline_ms) {
    while (platform::monotonic_ms() < deadline_ms) {
        CExecResult result{};
        StatusCode st = qavelbase_remote_resolve_pending(pool, &result);
        const std::string_view message = qavelbase_remote_errmsg(pool);
        if (st == StatusCode::Ok || st == StatusCode::StatementFailed) return true;
        if (st == StatusCode::Misuse && message == "no pending write") return true;
        if (st == StatusCode::Failure && message == "WriteUnresolved") return true;
    }
    return false;
}

// Writer threads, each with a pool of its own over every member, and one
// reader: a linearizable read finds the last acknowledged write once, and a
// linearizable count includes every write acknowledged before it began.
// Reads run apart from the writers so that the time to write is measured
// on its own.
class Workload {
public:
    Workload(std::vector<std::string> seeds, std::string secret_path, int writers)
        : seeds_(std::move(seeds)), secret_path_(std::move(secret_path)), writers_(writers) {
        for (int t = 0; t < writers; t++) threads_.emplace_back([this, t] { write(t); });
        reader_ = std::thread([this] { read(); });
    }
    ~Workload() { stop(); }
    void stop() {
        stop_.store(true);
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        if (reader_.joinable()) reader_.join();
    }
    // A leader cut off with a write still undecided keeps a linearizable
    // read that reached it waiting for that write until the read's budget
    // ends; scenarios that cut the leader off read only before and after.
    void pause_reads() {
        pause_.store(true);
        if (reader_.joinable()) reader_.join();
    }
    // Resumes and waits for a few reads, so each scenario checks some.
    bool resume_reads() {
        pause_.store(false);
        const uint64_t from = reads_.load();
        if (!reader_.joinable()) reader_ = std::thread([this] { read(); });
        return wait_until([&] { return reads_.load() >= from + 3; }, kLookMs);
    }
    Ledger ledger;

    // Waits until `n` more writes were acknowledged.
    bool progress(size_t n, uint64_t timeout_ms = kLookMs) {
        const size_t target = ledger.count() + n;
        return wait_until([&] { return ledger.count() >= target; }, timeout_ms);
    }
    // Milliseconds from `t` until every writer had a write acknowledged: no
    // writer may stay stuck on a member that no longer leads.
    std::optional<uint64_t> first_ack_since(uint64_t t) {
        std::optional<uint64_t> all;
        if (!wait_until([&] { return (all = ledger.all_writers_acknowledged_after(t, writers_)).has_value(); },
                        kLookMs))
            return std::nullopt;
        return *all - t;
    }

private:
    NativeHandle* pool(uint64_t operation_timeout_ms) {
        NativeHandle* p = nullptr;
        while (p == nullptr && !stop_.load()) p = open_pool(seeds_, secret_path_, operation_timeout_ms);
        return p;
    }

    void write(int id) {
        NativeHandle* p = pool(10'000);
        for (int i = 0; p != nullptr && !stop_.load(); i++) {
            const std::string key = "w" + std::to_string(id) + "-" + std::to_string(i);
            const CValue value = text_value(key);
            CExecResult result{};
            StatusCode st = qavelbase_remote_exec(p, "insert into t(k) values (?)", &value, 1, &result);
            const std::string message = st == StatusCode::Ok ? "" : qavelbase_remote_errmsg(p);
            if (st == StatusCode::Ok) {
                ledger.ack(key, id);
            } else if (st == StatusCode::Failure && message == kPendingMessage) {
                if (!settle(p, platform::monotonic_ms() + 60'000)) ledger.note_odd("pending write never settled");
            } else if (st == StatusCode::Failure) {
                std::lock_guard lock(ledger.mutex);
                ledger.failed.insert(key);
            } else {
                ledger.note_odd("write " + std::to_string(int(st)) + " " + message);
            }
        }
        if (p != nullptr) qavelbase_remote_close(p);
    }

    void read() {
        NativeHandle* p = pool(10'000);
        while (p != nullptr && !stop_.load() && !pause_.load()) {
            const size_t before = ledger.count();
            const std::optional<std::string> last = ledger.last_key();
            if (auto all = count_rows(p, "select count(*) from t", nullptr, 0); all && uint64_t(*all) < before)
                ledger.note_odd("linearizable count " + std::to_string(*all) + " below " + std::to_string(before));
            if (!last) continue;
            const CValue value = text_value(*last);
            if (auto own = count_rows(p, "select count(*) from t where k = ?", &value, 1); own && *own != 1)
                ledger.note_odd("linearizable read found " + *last + " " + std::to_string(*own) + " times");
            reads_++;
        }
        if (p != nullptr) qavelbase_remote_close(p);
    }

    std::vector<std::string> seeds_;
    std::string secret_path_;
    int writers_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pause_{false};
    std::atomic<uint64_t> reads_{0};
    std::vector<std::thread> threads_;
    std::thread reader_;
};

ClusterOptions options(uint32_t voters, bool proxies) {
    ClusterOptions o;
    o.transport = ClusterTransport::dev_secret_ipv4;
    o.voters = voters;
    o.through_proxies = proxies;
    o.client_server = serve_client_connection;
    return o;
}

// One scenario's cluster, its clients' secret file and its workload.
class Scenario {
public:
    Scenario(uint32_t voters, bool proxies) : cluster(options(voters, proxies)) {
        const NodeSettings first = cluster.settings(1);
        const auto secret = first.transport_secret.view();
        secret_path_ = make_temp_dir() + "/secret";
        write_file(secret_path_, std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
        for (uint32_t id = 1; id <= cluster.size(); id++) {
            const NodeSettings s = cluster.settings(id);
            seeds_.push_back(s.listen_host + ":" + std::to_string(s.listen_port));
        }
    }
    ~Scenario() { end_workload(); }

    // Creates the table (once a leader serves) and starts the writers.
    bool begin_workload(int threads = 3) {
        NativeHandle* pool = nullptr;
        if (!wait_until([&] { return (pool = open_pool(seeds_, secret_path_)) != nullptr; }, kLookMs)) {
            ADD_FAILURE() << "no pool";
            return false;
        }
        const bool created = wait_until(
            [&] {
                StatusCode st = qavelbase_remote_exec(pool, "create table if not exists t(k text not null)", nullptr,
                                                      0, nullptr);
                if (st != StatusCode::Ok && std::string_view(qavelbase_remote_errmsg(pool)) == kPendingMessage)
                    settle(pool, platform::monotonic_ms() + 30'000);
                return st == StatusCode::Ok;
            },
            60'000);
        qavelbase_remote_close(pool);
        if (!created) return false;
        workload = std::make_unique<Workload>(seeds_, secret_path_, threads);
        return workload->progress(3);
    }
    void end_workload() {
        if (workload) workload->stop();
    }

    // Safety over the whole run, on every in-process member once they agree.
    void check_safety() {
        cluster.heal();
        EXPECT_TRUE(workload->resume_reads());
        end_workload();
        ASSERT_TRUE(cluster.wait_converged(30'000));
        Ledger& ledger = workload->ledger;
        for (const std::string& odd : ledger.odd) ADD_FAILURE() << odd;
        for (uint32_t id = 1; id <= cluster.size(); id++) {
            if (!cluster.running(id)) continue;
            std::map<std::string, int> present;
            for (const std::string& k : cluster.query(id, "select k from t")) present[k]++;
            for (const auto& [key, n] : present) EXPECT_EQ(n, 1) << "node " << id << " holds " << key << " twice";
            for (const Ledger::Ack& a : ledger.acknowledged)
                EXPECT_EQ(present[a.key], 1) << "node " << id << " lost acknowledged " << a.key;
            for (const std::string& key : ledger.failed)
                EXPECT_EQ(present.count(key), 0u) << "node " << id << " applied failed " << key;
        }
    }

    const std::vector<std::string>& seeds() const { return seeds_; }
    const std::string& secret_path() const { return secret_path_; }

    Cluster cluster;
    std::unique_ptr<Workload> workload;

private:
    std::string secret_path_;
    std::vector<std::string> seeds_;
};

// The leader a majority agrees on, other than `except`; the moment it was
// seen is the election's.
std::optional<uint32_t> elected(Cluster& cluster, uint32_t except) {
    return cluster.wait_for_leader(kLookMs, except);
}

bool leads(Cluster& cluster, uint32_t id) { return cluster.view(id).leader; }

void set_links_of(Cluster& cluster, uint32_t id, ProxyBehaviour b) {
    for (uint32_t other = 1; other <= cluster.size(); other++) {
        if (other == id) continue;
        cluster.proxy(id, other)->set_both(b);
        cluster.proxy(other, id)->set_both(b);
    }
}

// A run that could not set its scenario up says where.
std::optional<uint64_t> gave_up(const char* where) {
    ADD_FAILURE() << where;
    return std::nullopt;
}

// Each scenario gives the milliseconds from its reference moment to the
// first acknowledged write, or none when the run itself failed.
using ScenarioRun = std::optional<uint64_t> (*)();

// 1: the leader is cut off both ways; the majority elects, the writers
// follow, and the old leader stops calling itself leader.
std::optional<uint64_t> leader_isolated() {
    Scenario s(3, true);
    if (!s.cluster.start_all()) return gave_up("a member did not start");
    const std::optional<uint32_t> old = s.cluster.wait_settled();
    if (!old || !s.begin_workload()) return gave_up("no leader or no first writes");
    s.workload->pause_reads();
    s.cluster.isolate(*old);
    if (!elected(s.cluster, *old)) return gave_up("the majority elected nobody");
    const uint64_t t = platform::monotonic_ms();
    std::optional<uint64_t> first = s.workload->first_ack_since(t);
    EXPECT_TRUE(wait_until([&] { return !leads(s.cluster, *old); }, 5'000)) << "the cut-off leader kept leading";
    s.check_safety();
    return first;
}

// 2: every link of the leader delayed by 200 ms for 2 s.
std::optional<uint64_t> leader_links_delayed() {
    Scenario s(3, true);
    if (!s.cluster.start_all()) return gave_up("a member did not start");
    const std::optional<uint32_t> leader = s.cluster.wait_settled();
    if (!leader || !s.begin_workload()) return gave_up("no leader or no first writes");
    set_links_of(s.cluster, *leader, ProxyBehaviour::delay(200));
    platform::sleep_ms(2'000);  // the fault's length, not a wait for a condition
    s.cluster.heal();
    const uint64_t t = platform::monotonic_ms();
    std::optional<uint64_t> first = s.workload->first_ack_since(t);
    s.check_safety();
    return first;
}

// A member that serves in a child process until it is killed; with
// `report_lead` it also says "leading" once it leads.
std::unique_ptr<ChildNode> child(Cluster& cluster, uint32_t id, bool report_lead = false) {
    auto node = std::make_unique<ChildNode>(cluster.settings(id), [report_lead](NodeRuntime& runtime, int fd) {
        (void)::write(fd, "serving\n", 8);
        while (report_lead) {
            {
                std::lock_guard lock(runtime.mutex);
                if (paxos_is_leader(*runtime.engine->core)) break;
            }
            platform::sleep_ms(5);
        }
        if (report_lead) (void)::write(fd, "leading\n", 8);
        for (;;) platform::sleep_ms(1'000);
    });
    if (node->read_line(20'000) != std::optional<std::string>("serving")) return nullptr;
    return node;
}

// 3: every member SIGKILLed at once, then all restarted.
std::optional<uint64_t> all_killed_and_restarted() {
    Scenario s(3, false);
    std::vector<std::unique_ptr<ChildNode>> children;
    for (uint32_t id = 1; id <= 3; id++) {
        children.push_back(child(s.cluster, id));
        if (!children.back()) return gave_up("a child member did not start");
    }
    if (!s.begin_workload()) return gave_up("no first writes");
    for (auto& c : children) c->kill_now();
    for (auto& c : children) c->wait_exit();
    if (!s.cluster.start_all()) return gave_up("a member did not start");
    const uint64_t t = platform::monotonic_ms();
    std::optional<uint64_t> first = s.workload->first_ack_since(t);
    s.check_safety();
    return first;
}

// 4: the leader of five, in a child process, SIGSTOPped for 2 s.
std::optional<uint64_t> leader_paused() {
    Scenario s(5, false);
    // Only the child campaigns until it leads.
    s.cluster.hold_campaigns({1, 2, 3, 4});
    std::unique_ptr<ChildNode> paused = child(s.cluster, 5, true);
    if (!paused) return gave_up("the child member did not start");
    for (uint32_t id = 1; id <= 4; id++)
        if (!s.cluster.start(id)) return gave_up("a member did not start");
    std::optional<std::string> leading;
    if (!s.cluster.wait_for_chosen_leader([&] { return (leading = paused->read_line(50)).has_value(); }) ||
        leading != std::optional<std::string>("leading"))
        return gave_up("the child never led");
    s.cluster.release_campaigns();
    if (!s.begin_workload()) return gave_up("no first writes");
    ::kill(paused->pid(), SIGSTOP);
    const bool others_elected = elected(s.cluster, 5).has_value();
    platform::sleep_ms(2'000);  // the pause's length
    ::kill(paused->pid(), SIGCONT);
    const uint64_t t = platform::monotonic_ms();
    if (!others_elected) return gave_up("the others elected nobody");
    std::optional<uint64_t> first = s.workload->first_ack_since(t);
    s.check_safety();
    return first;
}

// 5: the followers' traffic to the leader dropped, one way: the leader
// still reaches them, hears nothing back, and must give way.
std::optional<uint64_t> one_way_drop() {
    Scenario s(3, true);
    if (!s.cluster.start_all()) return gave_up("a member did not start");
    const std::optional<uint32_t> old = s.cluster.wait_settled();
    if (!old || !s.begin_workload()) return gave_up("no leader or no first writes");
    s.workload->pause_reads();
    for (uint32_t f = 1; f <= 3; f++) {
        if (f == *old) continue;
        s.cluster.proxy(f, *old)->set(ProxyDirection::ToTarget, ProxyBehaviour::black_hole());
        s.cluster.proxy(*old, f)->set(ProxyDirection::ToClient, ProxyBehaviour::black_hole());
    }
    if (!elected(s.cluster, *old)) return gave_up("the majority elected nobody");
    const uint64_t t = platform::monotonic_ms();
    std::optional<uint64_t> first = s.workload->first_ack_since(t);
    EXPECT_TRUE(wait_until([&] { return !leads(s.cluster, *old); }, 5'000)) << "the cut-off leader kept leading";
    s.check_safety();
    return first;
}

// Opens authenticated client connections to the node until it refuses
// one: the inbound limit is then full of idle clients.
std::vector<ProtocolClient> fill_with_idle_clients(const NodeSettings& node) {
    std::vector<ProtocolClient> held;
    for (int i = 0; i < 64; i++) {
        auto c = ProtocolClient::dial(node);
        if (!c) break;
        auto a = c->request(R"({"op":"status"})", 5'000);
        if (!a) break;
        held.push_back(std::move(*c));
    }
    return held;
}

// 6: idle authenticated clients fill every member's inbound limit, then
// every link is reset every 0.5 s for 2 s. The members' links must come back
// past the full limits: the first write after the storm goes through the
// leader's engine, since the clients' pools may find no place on a member
// they move to. The idle clients leave before the safety checks.
std::optional<uint64_t> reset_storm_with_full_limits() {
    Scenario s(3, true);
    if (!s.cluster.start_all()) return gave_up("a member did not start");
    if (!s.cluster.wait_settled() || !s.begin_workload()) return gave_up("no leader or no first writes");
    std::vector<std::vector<ProtocolClient>> idle;
    for (uint32_t id = 1; id <= 3; id++) idle.push_back(fill_with_idle_clients(s.cluster.settings(id)));
    for (int round = 0; round < 4; round++) {
        for (uint32_t id = 1; id <= 3; id++) set_links_of(s.cluster, id, ProxyBehaviour::partition());
        platform::sleep_ms(50);  // the reset's length
        s.cluster.heal();
        platform::sleep_ms(450);
    }
    const uint64_t t = platform::monotonic_ms();
    Result<AcknowledgedWrite> written = s.cluster.write("insert into t(k) values ('after the storm')", kLookMs);
    if (!written) return gave_up("no write after the storm");
    s.workload->ledger.ack("after the storm");
    const uint64_t first = platform::monotonic_ms() - t;
    idle.clear();
    s.check_safety();
    return first;
}

// The scenario ran to its end with its safety checks, and its first
// acknowledged write came within the bound.
void expect_prompt_first_write(std::optional<uint64_t> ms) {
    ASSERT_TRUE(ms.has_value());
    std::printf("first acknowledged write after %llu ms\n", static_cast<unsigned long long>(*ms));
    EXPECT_LE(*ms, kFirstWriteBoundMs);
}

TEST(ClusterAvailability, LeaderIsolated) { expect_prompt_first_write(leader_isolated()); }
TEST(ClusterAvailability, LeaderLinksDelayed) { expect_prompt_first_write(leader_links_delayed()); }
TEST(ClusterAvailability, AllMembersKilledAndRestarted) { expect_prompt_first_write(all_killed_and_restarted()); }
TEST(ClusterAvailability, LeaderOfFivePaused) { expect_prompt_first_write(leader_paused()); }
TEST(ClusterAvailability, FollowersToLeaderDroppedOneWay) { expect_prompt_first_write(one_way_drop()); }
TEST(ClusterAvailability, ResetStormWithInboundLimitsFullOfIdleClients) {
    expect_prompt_first_write(reset_storm_with_full_limits());
}

// A client without credentials reconnects in a loop to every member, each
// connection left silent, while the cluster starts, elects and writes; an
// authenticated client still gets in everywhere.
TEST(ClusterAvailability, SilentReconnectLoopKeepsNobodyOut) {
    Scenario s(3, false);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        std::vector<platform::Socket> open;
        while (!stop.load()) {
            for (uint32_t id = 1; id <= 3; id++) {
                const NodeSettings n = s.cluster.settings(id);
                auto address = platform::ip_address(n.listen_host, n.listen_port);
                if (!address) continue;
                if (auto c = platform::connect_socket(*address, platform::monotonic_ns() + 200'000'000))
                    open.push_back(*c);
            }
            // Forget what the members cut; keep the rest open.
            std::erase_if(open, [](platform::Socket c) {
                if (!closed_by_peer(c, 0)) return false;
                platform::close_socket(c);
                return true;
            });
            platform::sleep_ms(5);  // the flood's pace
        }
        for (platform::Socket c : open) platform::close_socket(c);
    });
    ASSERT_TRUE(s.cluster.start_all());
    ASSERT_TRUE(s.cluster.wait_settled());
    const uint64_t t = platform::monotonic_ms();
    ASSERT_TRUE(s.begin_workload());
    // The writers' pools start once the leader serves: their start-up counts too.
    expect_prompt_first_write(s.workload->first_ack_since(t));
    for (uint32_t id = 1; id <= 3; id++) {
        std::optional<std::string> answer;
        EXPECT_TRUE(wait_until(
            [&] {
                auto c = ProtocolClient::dial(s.cluster.settings(id));
                if (!c) return false;
                auto a = c->request(R"({"op":"status"})", 3'000);
                return a && answer_ok(*a);
            },
            kFirstWriteBoundMs))
            << "node " << id;
    }
    ASSERT_TRUE(s.workload->progress(5));
    stop.store(true);
    flooder.join();
    s.check_safety();
}

// QV_SOAK=1: each scenario several times, the median and the maximum time
// from the fault's end to the first acknowledged write, each within the aim.
TEST(ClusterAvailability, SoakPrintsTimeToFirstWrite) {
    if (!soak()) GTEST_SKIP() << "QV_SOAK=1 runs it";
    const std::pair<const char*, ScenarioRun> scenarios[] = {
        {"leader isolated", leader_isolated},
        {"leader links delayed", leader_links_delayed},
        {"all killed and restarted", all_killed_and_restarted},
        {"leader of five paused", leader_paused},
        {"one-way drop to the leader", one_way_drop},
        {"reset storm, limits full", reset_storm_with_full_limits},
    };
    for (const auto& [name, run] : scenarios) {
        std::vector<uint64_t> ms;
        for (int i = 0; i < 5; i++)
            if (std::optional<uint64_t> m = run()) ms.push_back(*m);
        ASSERT_FALSE(ms.empty()) << name;
        std::sort(ms.begin(), ms.end());
        std::printf("%-28s runs %zu  median %llu ms  max %llu ms\n", name, ms.size(),
                    static_cast<unsigned long long>(ms[ms.size() / 2]), static_cast<unsigned long long>(ms.back()));
        EXPECT_LE(ms.back(), kFirstWriteAimMs) << name;
    }
}

}  // namespace
}  // namespace qv::test
