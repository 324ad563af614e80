// A due checkpoint on a leader whose writers keep the write gate queued:
// each commit hands the gate straight to the next writer, so the gate is
// never free when the pump looks. The checkpoint must take its turn between
// two writes all the same: the leader's WAL stays near its trigger and its
// durable slot moves during the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/data_dir.h"
#include "node/pump/node_pump.h"
#include "tests/client/client_test_support.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr int kWriters = 4;
constexpr uint64_t kRowBytes = 2 << 20;
// What one write adds to the WAL: the row's pages and the b-tree's around
// them, with room to spare.
constexpr uint64_t kWriteWalBytes = kRowBytes + (256 << 10);
// Checkpoints the load must see, and the writes it may take for them: a
// checkpoint every trigger's worth of writes, and some.
constexpr int kCheckpoints = 2;
constexpr uint64_t kWriteCap = (kCheckpoints + 1) * (kCheckpointWalBytes / kRowBytes) + 16;
// The WAL may pass its trigger by the write that crossed it and the one
// then holding the gate, whatever the number of writers queued behind.
constexpr uint64_t kWalBound = kCheckpointWalBytes + 3 * kWriteWalBytes;

struct Load {
    std::mutex mutex;
    uint64_t writes = 0;
    uint64_t largest_wal = 0;
    uint64_t durable_slot = 0;
    int checkpoints = 0;
    std::string failure;
    bool stop = false;

    bool done() {
        std::lock_guard lock(mutex);
        return stop || !failure.empty() || checkpoints >= kCheckpoints || largest_wal > kWalBound ||
               writes >= kWriteCap;
    }
};

// The leader's WAL size and durable slot after a write.
void note_write(Cluster& cluster, uint32_t leader, Load& load) {
    uint64_t wal = 0, durable = 0;
    cluster.with_node(leader, [&](NodeRuntime& node) {
        const Engine& e = *node.engine;
        auto info = e.data_dir.fs().stat_at(e.data_dir.root(), data_dir_name::kCurrentDbWal);
        wal = info ? info->size : 0;
        durable = e.applied.durable_state_slot;
    });
    std::lock_guard lock(load.mutex);
    load.writes++;
    load.largest_wal = std::max(load.largest_wal, wal);
    if (durable > load.durable_slot) {
        load.durable_slot = durable;
        load.checkpoints++;
    }
}

void write_loop(Cluster& cluster, uint32_t leader, int writer, Load& load) {
    auto client = ProtocolClient::dial(cluster.settings(leader));
    for (uint64_t i = 0; client && !load.done(); i++) {
        // Rows replaced in turn: the image stays small, the WAL grows.
        const std::string sql = "insert or replace into w(id, v) values (" + std::to_string(writer * 2 + i % 2) +
                                ", randomblob(" + std::to_string(kRowBytes) + "))";
        auto answer = client->request(exec_request(sql));
        if (!answer || !answer_ok(*answer)) {
            std::lock_guard lock(load.mutex);
            load.failure = answer_text(answer);
            return;
        }
        note_write(cluster, leader, load);
    }
    if (!client) {
        std::lock_guard lock(load.mutex);
        load.failure = "dial failed";
    }
}

TEST(CheckpointTurn, WritersKeepingTheGateQueuedLeaveTheDueCheckpointItsTurn) {
    Cluster cluster(client_cluster_options());
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    // The first write also creates the meta tables; a leader that moves
    // meanwhile is followed.
    std::string last;
    const std::optional<uint32_t> leader =
        exec_on_leader(cluster, "create table if not exists w(id integer primary key, v blob)", last);
    ASSERT_TRUE(leader) << last;
    // The first checkpoint, due as soon as a slot is applied, out of the way:
    // the load starts from a durable slot and a WAL far below its trigger.
    Load load;
    ASSERT_TRUE(wait_until([&] {
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            load.durable_slot = node.engine->applied.durable_state_slot;
        });
        return load.durable_slot != 0;
    }));

    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; w++)
        writers.emplace_back([&, w] { write_loop(cluster, *leader, w, load); });
    const bool ended = wait_until([&] { return load.done(); }, 600'000);
    {
        std::lock_guard lock(load.mutex);
        load.stop = true;
    }
    for (std::thread& t : writers) t.join();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(load.failure.empty()) << load.failure;
    EXPECT_GE(load.checkpoints, kCheckpoints) << load.writes << " writes, largest WAL " << load.largest_wal;
    EXPECT_LE(load.largest_wal, kWalBound) << load.writes << " writes, " << load.checkpoints << " checkpoints";
    EXPECT_TRUE(cluster.wait_converged());
}

}  // namespace
}  // namespace qv::test
