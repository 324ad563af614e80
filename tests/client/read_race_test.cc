// Reads racing a write that is never decided: a leader cut off from the
// others commits a client write into its WAL, the majority elects another
// leader and decides something else in that slot, and after healing the old
// leader rebuilds its image. Readers on the old leader run the whole time
// (without the node mutex, on pooled connections) and must never see the
// lost row; each read is answered from a consistent image or refused.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/server/request_loop.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr int kReaders = 6;
constexpr const char* kLost = "666";

struct ReadTally {
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> lost_seen{0};
    std::atomic<uint64_t> marker_seen{0};
    std::atomic<bool> stop{false};
    std::string unexpected;  // the first answer that was neither
    std::mutex unexpected_mutex;
};

// Counts, on one connection, the lost row and the new leader's marker.
void read_loop(const NodeSettings& settings, ReadTally& tally) {
    auto client = ProtocolClient::dial(settings);
    if (!client) return;
    const std::string request = std::string(R"j({"op":"query","level":"any","sql":"select sum(v = )j") + kLost +
                                R"j(), sum(v = 1) from w"})j";
    while (!tally.stop.load()) {
        auto answer = client->request(request);
        if (!answer) return;
        if (answer->find(R"("error":"retry")") != std::string::npos) {
            tally.refused++;
            continue;
        }
        if (!answer_ok(*answer)) {
            std::lock_guard lock(tally.unexpected_mutex);
            if (tally.unexpected.empty()) tally.unexpected = *answer;
            continue;
        }
        tally.served++;
        // Plain answers carry every cell as text; w always has a row, so
        // both sums are numbers.
        if (answer->find(R"("rows":[["1")") != std::string::npos) tally.lost_seen++;
        if (answer->find(R"("rows":[["0","1"]])") != std::string::npos) tally.marker_seen++;
    }
}

TEST(ClientReadRace, ReadsOnALeaderThatLosesItsWriteNeverSeeIt) {
    ClusterOptions options;
    options.through_proxies = true;
    options.tick_ms = 50;
    options.client_server = serve_client_connection;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    const std::optional<uint32_t> old_leader = cluster.wait_settled();
    ASSERT_TRUE(old_leader.has_value());
    ASSERT_TRUE(cluster.write("create table w(v integer)"));
    ASSERT_TRUE(cluster.write("insert into w values (0)"));

    ReadTally tally;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++)
        readers.emplace_back([&, settings = cluster.settings(*old_leader)] { read_loop(settings, tally); });
    // Reads are served before anything is cut.
    ASSERT_TRUE(wait_until([&] { return tally.served.load() >= 20; }));

    cluster.isolate(*old_leader);
    std::future<std::string> lost = std::async(std::launch::async, [settings = cluster.settings(*old_leader)] {
        auto client = ProtocolClient::dial(settings);
        if (!client) return std::string("dial failed");
        auto answer = client->request(std::string(R"j({"op":"exec","sql":"insert into w values ()j") + kLost + ")\"}");
        return answer ? *answer : std::string(error_name(answer.error()));
    });
    // The lost write is in the old leader's WAL, undecided.
    ASSERT_TRUE(wait_until([&] {
        bool visible = false;
        cluster.with_node(*old_leader, [&](NodeRuntime& node) { visible = node.engine->in_flight.active; });
        return visible;
    }));
    const std::optional<uint32_t> new_leader = cluster.wait_for_leader(20'000, *old_leader);
    ASSERT_TRUE(new_leader.has_value());
    auto marker = cluster.write("insert into w values (1)");
    ASSERT_TRUE(marker) << error_name(marker.error());
    EXPECT_NE(marker->leader, *old_leader);

    cluster.heal();
    // The old leader learns the slot went to another value, rebuilds its
    // image while the readers keep asking, and then serves the marker.
    EXPECT_TRUE(wait_until([&] { return tally.marker_seen.load() >= 20; }, 30'000));
    tally.stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_FALSE(answer_ok(lost.get()));

    EXPECT_EQ(tally.lost_seen.load(), 0u);
    EXPECT_EQ(tally.unexpected, "");
    ASSERT_TRUE(cluster.wait_converged(20'000));
    for (uint32_t id = 1; id <= cluster.size(); id++)
        EXPECT_EQ(cluster.query(id, std::string("select count(*) from w where v = ") + kLost),
                  std::vector<std::string>{"0"})
            << "node " << id;
}

}  // namespace
}  // namespace qv::test
