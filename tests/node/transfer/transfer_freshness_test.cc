// A read replica behind the trim comes back by transfer while two clients
// write through the leader, and its install waits for a long read on its
// old image: the image it installs is seconds behind the leader. Reads
// with a freshness bound, sent to it all along, are served only within
// their bound, judged by the writes the leader acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr uint32_t kReplica = 4;
// The read's freshness bound. A sanitizer's build stretches the ticks the
// member counts it in, and the leader's commit notices with them.
constexpr uint64_t kBoundMs = kSanitized ? 3000 : 1000;
constexpr int kWriters = 2;

// Clients writing through whoever leads, each numbering its rows 1, 2,
// ...: a writer's next row is sent only once the last one is answered, so
// an image holding row n of a writer holds every row acknowledged before
// it. Keeps when each row was acknowledged.
class NumberedWriters {
public:
    explicit NumberedWriters(Cluster& cluster) {
        for (int w = 1; w <= kWriters; w++) {
            threads_.emplace_back([this, &cluster, w] {
                Result<ProtocolClient> client = fail(Error::NotLeader);
                for (uint64_t n = 1; !stop_.load(); n++) {
                    if (!client) {
                        std::optional<uint32_t> leader = cluster.wait_for_leader(30'000);
                        if (leader) client = ProtocolClient::dial(cluster.settings(*leader));
                    }
                    const std::string sql = "insert into t values (" + std::to_string(w) + ", " + std::to_string(n) + ")";
                    Result<std::string> answer =
                        client ? client->request(exec_request(sql), 30'000) : Result<std::string>(fail(client.error()));
                    const bool acked = answer && answer_ok(*answer);
                    // Refused by a member that no longer leads, or cut: the
                    // next row goes to whoever leads now.
                    if (!acked) client = fail(Error::NotLeader);
                    const uint64_t at = platform::monotonic_ms();
                    std::lock_guard lock(mutex_);
                    acks_[w - 1].push_back(acked ? at : 0);
                    if (acked) last_ack_ms_ = at;
                }
            });
        }
    }
    ~NumberedWriters() { stop(); }
    void stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    uint64_t last_ack_ms() {
        std::lock_guard lock(mutex_);
        return last_ack_ms_;
    }
    // The highest row of writer `w` acknowledged before `ms`; 0 when none.
    uint64_t acked_before(int w, uint64_t ms) {
        std::lock_guard lock(mutex_);
        const std::vector<uint64_t>& acks = acks_[w - 1];
        for (uint64_t n = acks.size(); n > 0; n--)
            if (acks[n - 1] != 0 && acks[n - 1] < ms) return n;
        return 0;
    }
    // When the first acknowledged row of writer `w` after row `n` was.
    uint64_t first_ack_after(int w, uint64_t n) {
        std::lock_guard lock(mutex_);
        for (const std::vector<uint64_t>& acks = acks_[w - 1]; n < acks.size(); n++)
            if (acks[n] != 0) return acks[n];
        return 0;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint64_t> acks_[kWriters];
    uint64_t last_ack_ms_ = 0;
    std::vector<std::thread> threads_;
};

struct SentRead {
    uint64_t sent_ms = 0;
    std::string answer;
};

// Freshness-bounded reads of each writer's highest row, one after another
// on one connection, until stopped.
class FreshnessReader {
public:
    explicit FreshnessReader(const NodeSettings& replica) {
        thread_ = std::thread([this, replica] {
            const std::string request =
                R"({"op":"query","level":"any","freshness_ms":)" + std::to_string(kBoundMs) +
                R"(,"sql":"select coalesce(max(case when w = 1 then n end), 0), coalesce(max(case when w = 2 then n end), 0) from t"})";
            Result<ProtocolClient> client = fail(Error::Unavailable);
            while (!stop_.load()) {
                if (!client) client = ProtocolClient::dial(replica);
                const uint64_t sent = platform::monotonic_ms();
                Result<std::string> answer = client ? client->request(request, 30'000) : fail(client.error());
                if (!answer) client = fail(answer.error());
                {
                    std::lock_guard lock(mutex_);
                    reads_.push_back({sent, answer_text(answer)});
                }
                // Paced, so that the replica has time for its peers.
                platform::sleep_ms(2);
            }
        });
    }
    ~FreshnessReader() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Reads served (answered ok) that were sent at or after `ms`.
    size_t served_since(uint64_t ms) {
        std::lock_guard lock(mutex_);
        return size_t(std::count_if(reads_.begin(), reads_.end(),
                                    [&](const SentRead& r) { return r.sent_ms >= ms && answer_ok(r.answer); }));
    }
    std::vector<SentRead> reads() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<SentRead> reads_;
    std::thread thread_;
};

// Each writer's highest row in a served answer.
bool rows_seen(const std::string& answer, uint64_t (&seen)[kWriters]) {
    const size_t at = answer.find(R"("rows":[[")");
    if (at == std::string::npos) return false;
    unsigned long long first = 0, second = 0;
    if (std::sscanf(answer.c_str() + at, R"("rows":[["%llu","%llu"]])", &first, &second) != 2) return false;
    seen[0] = first;
    seen[1] = second;
    return true;
}

bool due_install(Cluster& cluster) {
    bool due = false;
    cluster.with_node(kReplica, [&](NodeRuntime& node) { due = node.install_due.has_value(); });
    return due;
}

TEST(TransferFreshness, ABoundedReadIsNotServedFromAnInstalledImageOlderThanItsBound) {
    ClusterOptions options = client_cluster_options();
    // A commit notice every 20 ticks (500 ms): at least twice within the
    // bound.
    options.tick_ms = 25;
    options.voters = 3;
    options.learners = {NodeRole::ReadReplica};
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(w integer, n integer)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    ASSERT_TRUE(cluster.stop(kReplica));

    // Past a checkpoint (10,000 slots and a write), the trim and the
    // reclamation of the first journal segment: the replica comes back only
    // by transfer. The fill holds the leader's mutex for a thousand syncs at
    // a time, seconds under a sanitizer, far past this cluster's election
    // timeout: the others' campaigns are held until it is done.
    const std::optional<uint32_t> filler = cluster.wait_for_leader(60'000);
    ASSERT_TRUE(filler);
    std::vector<uint32_t> others;
    for (uint32_t id = 1; id <= 3; id++)
        if (id != *filler) others.push_back(id);
    cluster.hold_campaigns(others);
    ASSERT_TRUE(cluster.decide_noops(10'100));
    cluster.release_campaigns();
    ASSERT_TRUE(cluster.write("insert into t values (0, 0)", 30'000));
    ASSERT_TRUE(wait_until(
        [&] {
            for (uint32_t id = 1; id <= 3; id++)
                if (cluster.view(id).first_retained_slot <= 2) return false;
            return true;
        },
        60'000));

    NumberedWriters writers(cluster);
    ASSERT_TRUE(wait_until([&] { return writers.last_ack_ms() != 0; }, 30'000));
    // A read on the old image starts as the replica does, seconds before
    // it asks for an image (after ten probes without progress); the checked
    // image then waits for it.
    HeldRead long_read;
    ASSERT_TRUE(cluster.start(kReplica));
    bool reading = false;
    InstallationState install = InstallationState::none;
    ASSERT_TRUE(cluster.with_node(kReplica, [&](NodeRuntime& node) {
        reading = start_held_read(node, long_read);
        install = node.install_state;
    }));
    ASSERT_TRUE(reading);
    ASSERT_NE(install, InstallationState::installed) << "the replica installed an image before the read began";
    ASSERT_NE(install, InstallationState::active) << "the replica installed an image before the read began";
    FreshnessReader reader(cluster.settings(kReplica));
    ASSERT_TRUE(wait_until([&] { return due_install(cluster); }, 60'000)) << cluster.diagnostics(kReplica);
    // The leader goes on well past the bound while the image waits.
    const uint64_t due_ms = platform::monotonic_ms();
    ASSERT_TRUE(wait_until([&] { return writers.last_ack_ms() > due_ms + 2 * kBoundMs; }, 60'000));

    long_read.end();
    ASSERT_TRUE(wait_until([&] { return !due_install(cluster); }, 30'000));
    const uint64_t installed_ms = platform::monotonic_ms();
    // Reads beside the writes for a while, then the replica catches up and
    // serves a bounded read again.
    ASSERT_TRUE(wait_until([&] { return writers.last_ack_ms() > installed_ms + kBoundMs; }, 30'000));
    writers.stop();
    const uint64_t stopped_ms = platform::monotonic_ms();
    EXPECT_TRUE(wait_until([&] { return reader.served_since(stopped_ms) > 0; }, 60'000))
        << "the replica served no bounded read once it caught up";
    reader.stop();

    size_t served = 0, too_stale = 0;
    uint64_t worst_ms = 0;
    for (const SentRead& read : reader.reads()) {
        if (!answer_ok(read.answer)) {
            const std::string error = answer_string(read.answer, "error");
            EXPECT_TRUE(error == "stale" || error == "retry") << read.answer;
            continue;
        }
        served++;
        uint64_t seen[kWriters] = {};
        ASSERT_TRUE(rows_seen(read.answer, seen)) << read.answer;
        for (int w = 1; w <= kWriters; w++) {
            // Every row acknowledged longer than the bound before the read
            // was sent must be in what it read.
            const uint64_t owed = writers.acked_before(w, read.sent_ms - kBoundMs);
            if (seen[w - 1] >= owed) continue;
            too_stale++;
            worst_ms = std::max(worst_ms, read.sent_ms - writers.first_ack_after(w, seen[w - 1]));
        }
    }
    std::printf("  %zu bounded reads sent, %zu served, %zu missing a row acknowledged over %" PRIu64
                " ms before (worst %" PRIu64 " ms)\n",
                reader.reads().size(), served, too_stale, kBoundMs, worst_ms);
    EXPECT_EQ(too_stale, 0u) << "reads served staler than their bound; the worst missed a row acknowledged "
                             << worst_ms << " ms before it was sent";
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
