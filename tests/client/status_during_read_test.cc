// A member keeps answering status while a client's read runs for seconds.
// Opening a connection takes SQLite's process-wide locks, which other
// threads' connections share. A node that opened one under its node mutex
// (status looking up the search feature level, on an image from before
// levels every time; a read finding no idle pooled connection; a write
// reopening the write connection) stalled every answer behind the read.
// Here every open of the member's image waits for the slow read to end, as
// the slowest such open would, while readers and (on the leader, whose
// write connection a rebuild closed) a client writer need new connections
// and status is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/server/request_loop.h"
#include "engine/sql/write_path.h"
#include "node/pump/node_pump.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/client/image_watch_vfs.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

// 1,000 blobs of 1 MB: a second or more within the default step budget.
constexpr const char* kSlowSum = "with recursive c(x) as (select 1 union all select x + 1 from c where x < 1000) "
                                 "select sum(length(randomblob(1000000))) from c";
constexpr const char* kSlowSumAnswer = R"("rows":[["1000000000"]])";
constexpr size_t kSmallReaders = 3;
constexpr uint64_t kStatusBoundMs = 1000;
constexpr uint64_t kStatuses = 10;

std::string query_request(const std::string& sql, const std::string& level) {
    return R"({"op":"query","level":")" + level + R"(","sql":")" + sql + "\"}";
}

struct StatusCase {
    const char* name;
    bool on_leader;  // with a client writer, after a rebuild closed the write connection
    const char* level;
};

// An image from before search features had levels: the row goes, through a
// replicated write of the engine's own.
void drop_level_row(Cluster& cluster, uint32_t leader) {
    Error last = Error::Timeout;
    auto dropped = [&] {
        cluster.with_node(leader, [&](NodeRuntime& node) {
            auto written = execute_write(*node.engine, false,
                                         WriteRequest::of_script("delete from __qavel_meta where key = "
                                                                 "'search_feature_version'"),
                                         SessionKey{}, nullptr);
            last = written ? Error::None : written.error();
            node_pump(node);
        });
        // Slots the pump proposed meanwhile (a trim) are applied first.
        return last != Error::LeaderNotReady && last != Error::WriteInFlight;
    };
    ASSERT_TRUE(wait_until(dropped));
    ASSERT_EQ(last, Error::None) << error_name(last);
}

size_t idle_connections(Cluster& cluster, uint32_t id) {
    size_t kept = 0;
    cluster.with_node(id, [&](NodeRuntime& node) { kept = node.engine->sql.read_pool.kept(); });
    return kept;
}

// The cluster started, its leader, and table t with one row applied on
// every member; `before_row` runs on the leader between the two writes.
std::optional<uint32_t> start_with_one_row(Cluster& cluster,
                                           const std::function<void(uint32_t)>& before_row = nullptr) {
    if (!cluster.start_all()) return std::nullopt;
    const std::optional<uint32_t> leader = cluster.wait_settled();
    if (!leader || !cluster.write("create table t(v integer)")) return std::nullopt;
    if (before_row) before_row(*leader);
    auto last = cluster.write("insert into t values (1)");
    if (!last || !cluster.wait_applied(last->slot)) return std::nullopt;
    return leader;
}

class StatusDuringRead : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusDuringRead, StatusAnswersWithinASecondAndTheReadFinishesRight) {
    const StatusCase& c = GetParam();
    ImageWatchVfs vfs;
    ClusterOptions options;
    options.tick_ms = 50;
    options.client_server = serve_client_connection;
    Cluster cluster(options);
    const std::optional<uint32_t> leader =
        start_with_one_row(cluster, [&](uint32_t id) { drop_level_row(cluster, id); });
    ASSERT_TRUE(leader.has_value());
    const uint32_t member = c.on_leader ? *leader : *leader % cluster.size() + 1;
    const NodeSettings settings = cluster.settings(member);
    if (c.on_leader) {
        ASSERT_TRUE(cluster.with_node(member, [](NodeRuntime& node) {
            node.engine->needs_rebuild = true;
            node_pump(node);
        }));
        // The rebuild runs on the image worker once nothing holds it back,
        // at this pump or a later one.
        ASSERT_TRUE(wait_until([&] {
            bool rebuilt = false;
            cluster.with_node(member, [&](NodeRuntime& node) {
                rebuilt = !node.engine->needs_rebuild && !node.engine->image_busy;
            });
            return rebuilt;
        }));
        ASSERT_TRUE(cluster.with_node(member, [](NodeRuntime& node) {
            EXPECT_FALSE(node.engine->sql.connection_open());
        }));
    }
    // One read first, which leaves its connection idle for the slow one.
    {
        auto client = ProtocolClient::dial(settings);
        ASSERT_TRUE(client);
        auto answer = client->request(query_request("select count(*) from t", c.level));
        ASSERT_TRUE(answer && answer_ok(*answer)) << (answer ? *answer : "no answer");
    }
    ASSERT_EQ(idle_connections(cluster, member), 1u);

    std::atomic<bool> read_done{false};
    std::string read_answer;
    std::thread slow([&] {
        auto client = ProtocolClient::dial(settings);
        auto answer = client ? client->request(query_request(kSlowSum, c.level), 60'000)
                             : Result<std::string>(fail(client.error()));
        read_answer = answer ? *answer : std::string(error_name(answer.error()));
        read_done = true;
        vfs.release();
    });
    ASSERT_TRUE(wait_until([&] { return read_done.load() || idle_connections(cluster, member) == 0; }));
    vfs.park_opens(std::filesystem::canonical(settings.data_dir).string());

    std::atomic<uint64_t> small_reads{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<bool> refused{false};
    std::string refusal;
    auto note_refusal = [&](const std::string& answer) {
        if (!refused.exchange(true)) refusal = answer;
    };
    std::vector<std::thread> load;
    for (size_t i = 0; i < kSmallReaders; i++) {
        load.emplace_back([&] {
            auto client = ProtocolClient::dial(settings);
            if (!client) return note_refusal("dial failed");
            auto answer = client->request(query_request("select count(*) from t", c.level));
            if (!answer || !answer_ok(*answer)) return note_refusal(answer ? *answer : "no answer");
            small_reads++;
        });
    }
    if (c.on_leader) {
        load.emplace_back([&] {
            auto client = ProtocolClient::dial(settings);
            if (!client) return note_refusal("dial failed");
            auto answer = client->request(R"j({"op":"exec","sql":"insert into t values (2)"})j");
            if (!answer || !answer_ok(*answer)) return note_refusal(answer ? *answer : "no answer");
            writes++;
        });
    }

    auto status_client = ProtocolClient::dial(settings);
    ASSERT_TRUE(status_client);
    uint64_t statuses = 0;
    uint64_t slowest_ms = 0;
    std::string failed_status;
    for (uint64_t i = 0; i < kStatuses; i++) {
        const uint64_t t0 = platform::monotonic_ms();
        auto answer = status_client->request(R"({"op":"status"})");
        const uint64_t took = platform::monotonic_ms() - t0;
        if (!answer || !answer_ok(*answer)) {
            failed_status = answer ? *answer : std::string(error_name(answer.error()));
            break;
        }
        EXPECT_NE(answer->find(R"("search_feature_version":0)"), std::string::npos) << *answer;
        // Only answers given while the slow read still ran count.
        if (!read_done.load()) statuses++;
        slowest_ms = std::max(slowest_ms, took);
    }
    slow.join();
    for (std::thread& t : load) t.join();

    EXPECT_TRUE(failed_status.empty()) << failed_status;
    EXPECT_EQ(statuses, kStatuses);
    EXPECT_LT(slowest_ms, kStatusBoundMs);
    EXPECT_NE(read_answer.find(kSlowSumAnswer), std::string::npos) << read_answer;
    // What waited for an open goes on once the read is done.
    EXPECT_FALSE(refused.load()) << refusal;
    EXPECT_EQ(small_reads.load(), kSmallReaders);
    EXPECT_EQ(writes.load(), c.on_leader ? 1u : 0u);
    EXPECT_EQ(cluster.wait_for_leader(1'000), leader);
}

// A leader whose write connection a rebuild closed reopens it for the next
// write without the node mutex. The open itself may wait behind a running
// read (SQLite's random source), so reads go on meanwhile. The set-up after
// it (the connection's first read, at the open of the WAL) may rebuild the
// WAL index, and a read beginning then found it locked ("database is
// locked"): reads are held while it runs, and answer once it ends.
struct OpenStop {
    const char* name;
    const char* file;  // whose open parks the writer
    bool reads_held;
};

class WriteConnectionOpen : public ::testing::TestWithParam<OpenStop> {};

TEST_P(WriteConnectionOpen, HoldsReadsOnlyWhileItReadsTheFile) {
    const OpenStop& c = GetParam();
    ImageWatchVfs vfs;
    ClusterOptions options;
    options.client_server = serve_client_connection;
    Cluster cluster(options);
    const std::optional<uint32_t> leader = start_with_one_row(cluster);
    ASSERT_TRUE(leader.has_value());
    const NodeSettings settings = cluster.settings(*leader);
    ASSERT_TRUE(cluster.with_node(*leader, [](NodeRuntime& node) {
        node.engine->needs_rebuild = true;
        node_pump(node);
    }));
    ASSERT_TRUE(wait_until([&] {
        bool closed = false;
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            closed = !node.engine->needs_rebuild && !node.engine->image_busy && !node.engine->sql.connection_open();
        });
        return closed;
    }));
    // A kept connection, so that the read below needs no open of its own.
    auto reader = ProtocolClient::dial(settings);
    ASSERT_TRUE(reader);
    auto first = reader->request(query_request("select count(*) from t", "leader"));
    ASSERT_TRUE(first && answer_ok(*first)) << (first ? *first : "no answer");
    ASSERT_EQ(idle_connections(cluster, *leader), 1u);

    vfs.park_opens(std::filesystem::canonical(settings.data_dir).string(), c.file);
    std::string written;
    std::thread writer([&] {
        auto client = ProtocolClient::dial(settings);
        auto answer = client ? client->request(R"j({"op":"exec","sql":"insert into t values (2)"})j")
                             : Result<std::string>(fail(client.error()));
        written = answer ? *answer : std::string(error_name(answer.error()));
    });
    const bool parked = vfs.wait_open_parked(10'000);
    bool held = false;
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        held = node.engine->sql.read_pool.holding(ReadHold::image_job);
    });
    std::atomic<bool> read_done{false};
    std::string read;
    std::thread reading([&] {
        auto answer = reader->request(query_request("select count(*) from t", "any"));
        read = answer ? *answer : std::string(error_name(answer.error()));
        read_done = true;
    });
    // A read not held answers while the open still waits.
    const bool answered_meanwhile = !c.reads_held && wait_until([&] { return read_done.load(); });
    vfs.release();
    writer.join();
    reading.join();
    EXPECT_TRUE(parked) << "the write connection opened without waiting";
    EXPECT_EQ(held, c.reads_held) << "whether reads were held while the writer waited";
    if (!c.reads_held) {
        EXPECT_TRUE(answered_meanwhile) << "a read waited for the open";
    }
    EXPECT_TRUE(answer_ok(written)) << written;
    EXPECT_TRUE(answer_ok(read)) << read;
}

INSTANTIATE_TEST_SUITE_P(Stops, WriteConnectionOpen,
                         ::testing::Values(OpenStop{"Open", "current.db", false},
                                           OpenStop{"SetUp", "current.db-wal", true}),
                         [](const ::testing::TestParamInfo<OpenStop>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Members, StatusDuringRead,
                         ::testing::Values(StatusCase{"Follower", false, "any"},
                                           StatusCase{"Leader", true, "leader"}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
