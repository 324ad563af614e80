// A member keeps answering status while a client's read runs for seconds.
// A read of randomblob() keeps SQLite's process-wide random number source
// busy, blob after blob, and opening a connection needs it too: a node that
// opened one under its node mutex (for status, or for a read that found no
// idle connection in the pool) stalled every answer behind that read. Here
// readers beyond the pool's kept connections open one after another while
// the slow read runs, and status is asked throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/server/request_loop.h"
#include "engine/sql/read_pool.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// 2,500 blobs of 1 MB: seconds of work within the default step budget.
constexpr const char* kSlowSum = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 2500) "
                                 "select sum(length(randomblob(1000000))) from c";
constexpr const char* kSlowSumAnswer = R"("rows":[["2500000000"]])";
// More than the pool keeps, so that some always open a connection.
constexpr size_t kSmallReaders = ReadPool::kKeptConnections + 4;
constexpr uint64_t kStatusBoundMs = 1000;
constexpr uint64_t kStatusesAtLeast = 10;

std::string query_request(const std::string& sql, const std::string& level) {
    return R"({"op":"query","level":")" + level + R"(","sql":")" + sql + "\"}";
}

struct StatusCase {
    const char* name;
    bool on_leader;
    const char* level;
};

class StatusDuringRead : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusDuringRead, StatusAnswersWithinASecondAndTheReadFinishesRight) {
    const StatusCase& c = GetParam();
    ClusterOptions options;
    options.client_server = serve_client_connection;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    const std::optional<uint32_t> leader = cluster.wait_for_leader(15'000);
    ASSERT_TRUE(leader.has_value());
    ASSERT_TRUE(cluster.write("create table t(v integer)"));
    auto last = cluster.write("insert into t values (1)");
    ASSERT_TRUE(last);
    ASSERT_TRUE(cluster.wait_applied(last->slot));
    const uint32_t member = c.on_leader ? *leader : *leader % cluster.size() + 1;
    const NodeSettings settings = cluster.settings(member);

    std::atomic<bool> read_done{false};
    std::string read_answer;
    std::thread slow([&] {
        auto client = ProtocolClient::dial(settings);
        auto answer = client ? client->request(query_request(kSlowSum, c.level), 60'000)
                             : Result<std::string>(fail(client.error()));
        read_answer = answer ? *answer : std::string(error_name(answer.error()));
        read_done = true;
    });
    std::atomic<uint64_t> small_reads{0};
    std::atomic<bool> small_failed{false};
    std::vector<std::thread> small;
    for (size_t i = 0; i < kSmallReaders; i++) {
        small.emplace_back([&] {
            auto client = ProtocolClient::dial(settings);
            if (!client) return;
            while (!read_done.load()) {
                auto answer = client->request(query_request("select count(*) from t", c.level));
                if (!answer) return;
                if (!answer_ok(*answer)) small_failed = true;
                small_reads++;
            }
        });
    }

    auto status_client = ProtocolClient::dial(settings);
    ASSERT_TRUE(status_client);
    uint64_t statuses = 0;
    uint64_t slowest_ms = 0;
    std::string failed_status;
    while (!read_done.load()) {
        const uint64_t t0 = platform::monotonic_ms();
        auto answer = status_client->request(R"({"op":"status"})");
        const uint64_t took = platform::monotonic_ms() - t0;
        if (!answer || !answer_ok(*answer)) {
            failed_status = answer ? *answer : std::string(error_name(answer.error()));
            break;
        }
        // Only answers given while the slow read still ran count.
        if (read_done.load()) break;
        statuses++;
        slowest_ms = std::max(slowest_ms, took);
    }
    slow.join();
    for (std::thread& t : small) t.join();

    EXPECT_TRUE(failed_status.empty()) << failed_status;
    EXPECT_GE(statuses, kStatusesAtLeast);
    EXPECT_LT(slowest_ms, kStatusBoundMs) << statuses << " status answers while the read ran";
    EXPECT_NE(read_answer.find(kSlowSumAnswer), std::string::npos) << read_answer;
    EXPECT_FALSE(small_failed.load());
    EXPECT_GT(small_reads.load(), 0u);
    EXPECT_EQ(cluster.wait_for_leader(1'000), leader);
}

INSTANTIATE_TEST_SUITE_P(Members, StatusDuringRead,
                         ::testing::Values(StatusCase{"Follower", false, "any"},
                                           StatusCase{"Leader", true, "leader"}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
