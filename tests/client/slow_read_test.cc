// A client's read runs for seconds within its step budget. While one runs
// on the leader, a step that needs the reads idle holds new ones back and
// waits without the node mutex and the write gate: `status` answers at
// once, writes go on, the member keeps its leadership, and the read ends
// with its right answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "node/pump/node_pump.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Seconds of SQLite's random bytes within the default step budget; a
// sanitizer's build makes them many times slower.
constexpr int kSlowReadRows = kSanitized ? 150 : 1200;
const std::string kSlowRead = "with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
                              std::to_string(kSlowReadRows) +
                              ") select sum(length(randomblob(1000000))) from c";
const std::string kSlowReadRowsAnswer = "\"rows\":[[\"" + std::to_string(kSlowReadRows) + "000000\"]]";
// Far above what any step that never waits for a read takes, far below
// what the read lasts.
constexpr auto kAnswerBound = std::chrono::seconds(1);
constexpr uint64_t kAnswerBoundNs = 1'000'000'000;

// A writer of small rows on the leader until stopped.
struct Writer {
    std::atomic<uint64_t> writes{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::string failure;
    std::thread thread;

    void start(const NodeSettings& leader) {
        thread = std::thread([this, leader] {
            auto client = ProtocolClient::dial(leader);
            while (client && !stop.load()) {
                auto answer = client->request(exec_request("insert into w(v) values ('x')"));
                if (answer && answer_ok(*answer)) {
                    writes++;
                    continue;
                }
                std::lock_guard lock(mutex);
                failure = answer_text(answer);
                return;
            }
            if (client) return;
            std::lock_guard lock(mutex);
            failure = "dial failed";
        });
    }
    void join() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
    ~Writer() { join(); }
};

struct Fixture {
    Cluster cluster;
    uint32_t leader = 0;

    Fixture() : cluster(client_cluster_options()) {}

    NodeSettings settings() { return cluster.settings(leader); }

    bool prepare() {
        if (!cluster.start_all()) return false;
        if (!cluster.wait_settled()) return false;
        std::string last;
        const std::optional<uint32_t> found = exec_on_leader(cluster, "create table if not exists w(v text)", last);
        EXPECT_TRUE(found) << last;
        if (!found) return false;
        leader = *found;
        // A read leaves a connection kept in the pool: the slow read takes
        // it, which tells the test the read runs.
        last = ask_text(settings(), R"({"op":"query","sql":"select count(*) from w"})");
        EXPECT_TRUE(answer_ok(last)) << last;
        return answer_ok(last) && cluster.wait_converged(30'000);
    }

    template <typename T>
    T on_leader(const std::function<T(NodeRuntime&)>& f) {
        T value{};
        cluster.with_node(leader, [&](NodeRuntime& node) { value = f(node); });
        return value;
    }
};

struct Case {
    const char* name;
    bool writer;
    // Done while the read runs; returns once the step waits for it.
    std::function<void(Fixture&, std::future<std::string>& answer)> trigger;
    // Whether the triggered step's answer, if any, is right.
    std::function<bool(const std::string&)> answered_right;
};

TEST(SlowRead, StepsThatNeedIdleReadsNeverStopTheLeader) {
    Fixture f;
    ASSERT_TRUE(f.prepare());
    const Case cases[] = {
        {"checkpoint due under a steady writer", true,
         [](Fixture& f, std::future<std::string>&) {
             f.cluster.with_node(f.leader, [](NodeRuntime& node) {
                 node.engine->anchor_time_ns = platform::monotonic_ns() - kCheckpointIntervalNs;
             });
             EXPECT_TRUE(wait_until([&] {
                 return f.on_leader<bool>(
                     [](NodeRuntime& node) { return node.engine->sql.read_pool.holding(ReadHold::checkpoint); });
             }));
         },
         nullptr},
        {"anchor", false,
         [](Fixture& f, std::future<std::string>& answer) {
             answer = std::async(std::launch::async, [settings = f.settings()] {
                 return ask_text(settings, R"({"op":"anchor"})");
             });
             EXPECT_TRUE(wait_until([&] {
                 return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                        f.on_leader<bool>([](NodeRuntime& node) {
                            return node.engine->sql.read_pool.holding(ReadHold::anchor);
                        });
             }));
         },
         [](const std::string& a) { return answer_ok(a) || answer_string(a, "error") == "retry"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Writer writer;
        if (c.writer) {
            writer.start(f.settings());
            ASSERT_TRUE(wait_until([&] { return writer.writes.load() >= 1; }));
        }
        const size_t kept = f.on_leader<size_t>([](NodeRuntime& node) { return node.engine->sql.read_pool.kept(); });
        ASSERT_GE(kept, 1u);
        std::future<std::string> read = std::async(std::launch::async, [settings = f.settings()] {
            return ask_text(settings, R"({"op":"query","sql":")" + kSlowRead + "\"}", 300'000);
        });
        auto read_running = [&] { return read.wait_for(std::chrono::seconds(0)) != std::future_status::ready; };
        ASSERT_TRUE(wait_until([&] {
            return !read_running() ||
                   f.on_leader<size_t>([](NodeRuntime& node) { return node.engine->sql.read_pool.kept(); }) < kept;
        }));
        ASSERT_TRUE(read_running()) << "the read ended before the step: " << read.get();
        f.on_leader<bool>([](NodeRuntime& node) { return node.mutex.take_longest_hold_ns() != 0; });
        const uint64_t durable = f.on_leader<uint64_t>(
            [](NodeRuntime& node) { return node.engine->applied.durable_state_slot; });

        std::future<std::string> answer;
        c.trigger(f, answer);
        const uint64_t writes_at_trigger = writer.writes.load();
        const auto asked = std::chrono::steady_clock::now();
        const std::string status = ask_text(f.settings(), R"({"op":"status"})");
        const auto status_took = std::chrono::steady_clock::now() - asked;
        const bool status_while_reading = read_running();
        EXPECT_TRUE(answer_ok(status)) << status;
        EXPECT_LT(status_took, kAnswerBound);
        EXPECT_TRUE(status_while_reading) << "the read ended before status answered";
        if (c.writer) {
            // Writes go on while the read runs.
            EXPECT_TRUE(wait_until([&] { return writer.writes.load() >= writes_at_trigger + 3 || !read_running(); },
                                   300'000));
            EXPECT_GE(writer.writes.load(), writes_at_trigger + 3) << "writes stopped behind the read";
        }

        const std::string read_answer = read.get();
        EXPECT_TRUE(read_answer.find(kSlowReadRowsAnswer) != std::string::npos) << read_answer;
        if (answer.valid()) {
            const std::string text = answer.get();
            EXPECT_TRUE(c.answered_right(text)) << text;
        }
        if (c.writer) {
            // The checkpoint still runs, under the writer's load.
            EXPECT_TRUE(wait_until([&] {
                return f.on_leader<uint64_t>(
                           [](NodeRuntime& node) { return node.engine->applied.durable_state_slot; }) > durable;
            }));
        }
        writer.join();
        EXPECT_TRUE(writer.failure.empty()) << writer.failure;
        const uint64_t longest = f.on_leader<uint64_t>(
            [](NodeRuntime& node) { return node.mutex.take_longest_hold_ns(); });
        EXPECT_LT(longest, kAnswerBoundNs) << "the node mutex was held " << longest / 1'000'000 << " ms";
        const NodeView view = f.cluster.view(f.leader);
        EXPECT_TRUE(view.running && view.leader) << f.cluster.diagnostics(f.leader);
        const bool failed = f.on_leader<bool>([](NodeRuntime& node) { return node.failed; });
        EXPECT_FALSE(failed);
    }
}

}  // namespace
}  // namespace qv::test
