// The image worker on a live cluster: a follower's large write has its
// pages written without the node mutex, and the member keeps ticking,
// voting and learning commits meanwhile without applying past the slot.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "engine/store/data_dir.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

// Once armed, the first opening of current.db for writing waits until
// released.
class ImageOpenParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        if (name == data_dir_name::kCurrentDb && flags.write) park_here();
        return inner_.open_at(dir, name, flags);
    }
};

// Once armed, the first read of a barrier, which only a rebuild makes on a
// member that serves, waits until released.
class BarrierReadParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        if ((name == data_dir_name::kApplied0 || name == data_dir_name::kApplied1) && !flags.write) park_here();
        return inner_.open_at(dir, name, flags);
    }
};

struct FollowerState {
    uint64_t tick = 0;
    uint64_t applied = 0;
    uint64_t decided = 0;
    bool busy = false;
    bool reads_held = false;
    bool needs_rebuild = false;
};

FollowerState state_of(Cluster& cluster, uint32_t id) {
    FollowerState s;
    EXPECT_TRUE(cluster.with_node(id, [&](NodeRuntime& node) {
        const Engine& e = *node.engine;
        s = {node.tick, e.applied.applied_slot, e.core->decided_slot, e.image_busy, e.sql.read_pool.holding(),
             e.needs_rebuild};
    }));
    return s;
}

// While the worker is parked in the middle of the pages, the follower
// ticks, accepts and learns the next write, holds its reads and defers the
// rebuild asked of it; once the pages are in, it applies both slots and
// converges with the others.
TEST(ImageWorker, AFollowerWritesLargePagesWithoutHoldingTheNodeMutex) {
    std::vector<ImageOpenParkingFs> layers(3);
    ClusterOptions options;
    // Slow builds (the thread sanitizer's) keep their leader through the
    // large write.
    options.tick_ms = 100;
    for (ImageOpenParkingFs& fs : layers) options.file_layers.push_back(&fs);
    Cluster cluster(options);
    // A failed check must not leave a worker parked for the stop to join.
    struct ReleaseAtEnd {
        std::vector<ImageOpenParkingFs>& layers;
        ~ReleaseAtEnd() {
            for (ImageOpenParkingFs& fs : layers) fs.release();
        }
    } release_at_end{layers};
    ASSERT_TRUE(cluster.start_all());
    std::optional<uint32_t> leader = cluster.wait_settled();
    ASSERT_TRUE(leader);
    auto created = cluster.write("create table t(id integer primary key, v blob)");
    ASSERT_TRUE(created) << error_name(created.error());
    ASSERT_TRUE(cluster.wait_applied(created->slot));
    leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    const uint32_t follower = *leader == 1 ? 2 : 1;
    ImageOpenParkingFs& parking = layers[follower - 1];
    parking.arm();

    auto large = cluster.write("insert into t(v) values (randomblob(1500000))");
    ASSERT_TRUE(large) << error_name(large.error());
    ASSERT_TRUE(parking.wait_parked(10'000));
    const FollowerState parked = state_of(cluster, follower);
    EXPECT_TRUE(parked.busy);
    EXPECT_TRUE(parked.reads_held);
    EXPECT_LT(parked.applied, large->slot);
    ASSERT_TRUE(cluster.with_node(follower, [](NodeRuntime& node) { node.engine->needs_rebuild = true; }));

    auto small = cluster.write("insert into t(v) values (x'01')");
    ASSERT_TRUE(small) << error_name(small.error());
    ASSERT_TRUE(wait_until([&] {
        const FollowerState now = state_of(cluster, follower);
        return now.decided >= small->slot && now.tick > parked.tick;
    }));
    const FollowerState waiting = state_of(cluster, follower);
    EXPECT_TRUE(waiting.busy);
    EXPECT_EQ(waiting.applied, parked.applied);
    EXPECT_TRUE(waiting.needs_rebuild);

    parking.release();
    ASSERT_TRUE(cluster.wait_applied(small->slot));
    ASSERT_TRUE(cluster.wait_converged());
    // The rebuild follows the pages on the worker.
    ASSERT_TRUE(wait_until([&] {
        const FollowerState now = state_of(cluster, follower);
        return !now.busy && !now.needs_rebuild;
    }));
    const FollowerState done = state_of(cluster, follower);
    EXPECT_FALSE(done.busy);
    EXPECT_FALSE(done.reads_held);
    EXPECT_FALSE(done.needs_rebuild);
    EXPECT_EQ(cluster.query(follower, "select count(*) || '|' || sum(length(v)) from t"),
              std::vector<std::string>{"2|1500001"});
    EXPECT_TRUE(cluster.running(follower));
}

// While the worker's replay is parked at its start, the follower ticks,
// journals and learns the next writes, applies none of them and holds its
// reads; once released, it takes the replayed state in, applies what was
// decided meanwhile and converges with the others.
TEST(ImageWorker, AFollowerRebuildsOnItsWorkerWhileItLearnsTheNextWrites) {
    std::vector<BarrierReadParkingFs> layers(3);
    ClusterOptions options;
    options.tick_ms = 100;
    for (BarrierReadParkingFs& fs : layers) options.file_layers.push_back(&fs);
    Cluster cluster(options);
    struct ReleaseAtEnd {
        std::vector<BarrierReadParkingFs>& layers;
        ~ReleaseAtEnd() {
            for (BarrierReadParkingFs& fs : layers) fs.release();
        }
    } release_at_end{layers};
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    auto created = cluster.write("create table t(id integer primary key, v blob)");
    ASSERT_TRUE(created) << error_name(created.error());
    auto first = cluster.write("insert into t(v) values (randomblob(20000))");
    ASSERT_TRUE(first) << error_name(first.error());
    ASSERT_TRUE(cluster.wait_applied(first->slot));
    std::optional<uint32_t> leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    const uint32_t follower = *leader == 1 ? 2 : 1;
    BarrierReadParkingFs& parking = layers[follower - 1];
    parking.arm();
    ASSERT_TRUE(cluster.with_node(follower, [](NodeRuntime& node) { node.engine->needs_rebuild = true; }));
    ASSERT_TRUE(parking.wait_parked(10'000));
    const FollowerState parked = state_of(cluster, follower);
    EXPECT_TRUE(parked.busy);
    EXPECT_TRUE(parked.reads_held);
    EXPECT_TRUE(parked.needs_rebuild);

    uint64_t last = 0;
    for (int i = 0; i < 3; i++) {
        auto row = cluster.write("insert into t(v) values (randomblob(3000))");
        ASSERT_TRUE(row) << error_name(row.error());
        last = row->slot;
    }
    ASSERT_TRUE(wait_until([&] {
        const FollowerState now = state_of(cluster, follower);
        return now.decided >= last && now.tick > parked.tick;
    }));
    const FollowerState waiting = state_of(cluster, follower);
    EXPECT_TRUE(waiting.busy);
    EXPECT_EQ(waiting.applied, parked.applied);

    parking.release();
    ASSERT_TRUE(cluster.wait_applied(last));
    ASSERT_TRUE(cluster.wait_converged());
    const FollowerState done = state_of(cluster, follower);
    EXPECT_FALSE(done.busy);
    EXPECT_FALSE(done.reads_held);
    EXPECT_FALSE(done.needs_rebuild);
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), std::vector<std::string>{"4"});
    EXPECT_TRUE(cluster.running(follower));
}

}  // namespace
}  // namespace qv::test
