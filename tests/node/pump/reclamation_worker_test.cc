// The reclamation worker on a live cluster: a member whose payload deletes
// are held up keeps ticking, voting and answering meanwhile, and what it
// stores during the collection survives it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "engine/journal/journal_iterator.h"
#include "engine/maintenance/snapshot.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr size_t kPayloadLeafLength = 62;

// Once armed, the first removal of a payload file waits until released
// (20 s at most).
class PayloadRemovalParkingFs final : public ParkingFs {
public:
    PayloadRemovalParkingFs() : ParkingFs(std::chrono::seconds(20)) {}

    // A collection moves a dead payload off its name before unlinking it.
    Status rename(platform::Dir a, std::string_view from, platform::Dir b, std::string_view to) override {
        if (from.size() == kPayloadLeafLength) park_here();
        return inner_.rename(a, from, b, to);
    }
};

std::string payload_path(Cluster& cluster, uint32_t id, const Digest& name) {
    return cluster.settings(id).data_dir + "/payloads/" + payload_file_name(name);
}

// Every voter makes its image durable and reports it, so that the leader
// decides a trim; one already checkpointing on its worker is waited for.
void checkpoint_everywhere(Cluster& cluster) {
    for (uint32_t id = 1; id <= cluster.size(); id++) {
        ASSERT_TRUE(wait_until([&] {
            Status taken = fail(Error::WriteInFlight);
            cluster.with_node(id, [&](NodeRuntime& node) {
                taken = engine_snapshot(*node.engine);
                if (taken) node_pump(node);
            });
            return taken || taken.error() != Error::WriteInFlight;
        }));
        cluster.with_node(id, [](NodeRuntime& node) { EXPECT_FALSE(node.failed); });
    }
}

struct MemberState {
    uint64_t tick = 0;
    uint64_t decided = 0;
    bool reclaiming = false;
};

MemberState state_of(Cluster& cluster, uint32_t id) {
    MemberState s;
    EXPECT_TRUE(cluster.with_node(id, [&](NodeRuntime& node) {
        s = {node.tick, node.engine->core->decided_slot, node.reclamation_running};
    }));
    return s;
}

// While a follower's collection is parked at its first payload delete, the
// follower ticks, answers under its mutex, accepts and learns the next
// write, and stores a payload; once released, the dead payload goes and
// everything stored meanwhile stays.
TEST(ReclamationWorker, AFollowerDeletesPayloadsWithoutHoldingTheNodeMutex) {
    std::vector<PayloadRemovalParkingFs> layers(3);
    ClusterOptions options;
    // Slow builds (the thread sanitizer's) keep their leader throughout.
    options.tick_ms = 100;
    for (PayloadRemovalParkingFs& fs : layers) options.file_layers.push_back(&fs);
    Cluster cluster(options);
    // A failed check must not leave a worker parked for the stop to join.
    struct ReleaseAtEnd {
        std::vector<PayloadRemovalParkingFs>& layers;
        ~ReleaseAtEnd() {
            for (PayloadRemovalParkingFs& fs : layers) fs.release();
        }
    } release_at_end{layers};
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    auto created = cluster.write("create table t(id integer primary key, v blob)");
    ASSERT_TRUE(created) << error_name(created.error());
    ASSERT_TRUE(cluster.wait_applied(created->slot));
    std::optional<uint32_t> leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    const uint32_t follower = *leader == 1 ? 2 : 1;

    layers[follower - 1].arm();
    // A payload no record names, stored before the collection: it goes.
    Result<Digest> dead = fail(Error::None);
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) {
        dead = node.engine->payloads.store(std::vector<uint8_t>(3000, 0x5a));
    }));
    ASSERT_TRUE(dead);
    const std::string dead_path = payload_path(cluster, follower, *dead);
    ASSERT_TRUE(std::filesystem::exists(dead_path));

    auto row = cluster.write("insert into t(v) values (x'01')");
    ASSERT_TRUE(row) << error_name(row.error());
    ASSERT_TRUE(cluster.wait_applied(row->slot));
    checkpoint_everywhere(cluster);
    ASSERT_TRUE(layers[follower - 1].wait_parked(10'000)) << "no collection reached the dead payload";
    const MemberState parked = state_of(cluster, follower);
    EXPECT_TRUE(parked.reclaiming);

    // Stored while the collection runs: kept.
    Result<Digest> fresh = fail(Error::None);
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) {
        fresh = node.engine->payloads.store(std::vector<uint8_t>(3000, 0xa5));
    }));
    ASSERT_TRUE(fresh);
    auto during = cluster.write("insert into t(v) values (randomblob(5000))");
    ASSERT_TRUE(during) << error_name(during.error());
    ASSERT_TRUE(wait_until([&] {
        const MemberState now = state_of(cluster, follower);
        return now.decided >= during->slot && now.tick > parked.tick;
    }));
    EXPECT_TRUE(state_of(cluster, follower).reclaiming);
    EXPECT_FALSE(layers[follower - 1].gave_up()) << "the member answered only once the delete gave up";
    std::vector<std::string> payloads_during;
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) {
        JournalIterator it(*node.engine->journal, during->slot);
        for (;;) {
            auto record = it.next();
            ASSERT_TRUE(record);
            if (!*record) break;
            if ((*record)->slot == during->slot && (*record)->value.is_command(CommandKind::write))
                payloads_during.push_back(payload_path(cluster, follower, (*record)->value.command.write.payload_digest));
        }
    }));
    ASSERT_FALSE(payloads_during.empty());

    layers[follower - 1].release();
    ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(dead_path) && !state_of(cluster, follower).reclaiming; }));
    EXPECT_TRUE(std::filesystem::exists(payload_path(cluster, follower, *fresh)));
    for (const std::string& path : payloads_during) EXPECT_TRUE(std::filesystem::exists(path)) << path;
    auto after = cluster.write("insert into t(v) values (x'02')");
    ASSERT_TRUE(after) << error_name(after.error());
    ASSERT_TRUE(cluster.wait_applied(after->slot));
    ASSERT_TRUE(cluster.wait_converged());
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), std::vector<std::string>{"3"});
    EXPECT_TRUE(cluster.running(follower));
}

}  // namespace
}  // namespace qv::test
