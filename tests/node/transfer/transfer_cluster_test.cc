// State transfer end to end on loopback: a read replica that was stopped
// while the voters wrote past a checkpoint, a trim and a reclamation (its
// install waiting for a long read on its old image), and a brand-new
// replica with an empty directory, each come back by installing an image
// from a voter and then follow the leader to the same heads. A
// follower that pins its image keeps consensus going while it copies, and a
// leader's pin makes its files without the node mutex and waits its turn
// behind a running write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/consensus/paxos_core.h"
#include "engine/engine_pump.h"
#include "engine/store/data_dir.h"
#include "node/pump/node_pump.h"
#include "node/runtime/client_waits.h"
#include "node/transfer/transfer_sender.h"
#include "platform/clock.h"
#include "tests/engine/parking_fs.h"
#include "tests/transfer/transfer_pin_support.h"
#include "tests/node/support/cluster_harness.h"
#include "tests/platform/temp_dir.h"
#include "util/le.h"

namespace qv::test {
namespace {

// The payload files under payloads/, as "<2 hex>/<62 hex>".
std::vector<std::string> payload_files(const std::string& data_dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data_dir + "/payloads")) {
        if (!entry.is_regular_file()) continue;
        names.push_back(entry.path().parent_path().filename().string() + "/" + entry.path().filename().string());
    }
    return names;
}

InstallationState install_state(Cluster& cluster, uint32_t id) {
    InstallationState state = InstallationState::none;
    cluster.with_node(id, [&](NodeRuntime& node) { state = node.install_state; });
    return state;
}

// Waits for the replica's install to become active, noting every state seen.
std::vector<InstallationState> follow_install(Cluster& cluster, uint32_t id) {
    std::vector<InstallationState> seen;
    wait_until(
        [&] {
            InstallationState s = install_state(cluster, id);
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            return s == InstallationState::active || s == InstallationState::failed;
        },
        60'000);
    return seen;
}

// Ticks a replica waits with its checked image below, well past the stall
// probe's ten rounds of twenty ticks after which a stalled replica asks for
// an image again.
constexpr uint64_t kTicksWaiting = 320;

// Starts the replica `id`, which comes back by transfer while a read runs
// on its old image. The checked image waits for the read however long it
// runs, new reads held back meanwhile: the replica asks for no other image
// and stages none, and installs the one it has once the read ends.
void come_back_beside_a_long_read(Cluster& cluster, uint32_t id) {
    HeldRead read;
    // The read starts before any voter can pin its image.
    hold_write_gates(cluster, true);
    ASSERT_TRUE(cluster.start(id));
    bool reading = false;
    ASSERT_TRUE(cluster.with_node(id, [&](NodeRuntime& node) { reading = start_held_read(node, read); }));
    hold_write_gates(cluster, false);
    ASSERT_TRUE(reading);

    struct Due {
        bool present = false;
        uint64_t generation = 0;
        uint64_t applied_slot = 0;
        uint64_t tick = 0;
    };
    auto due_now = [&] {
        Due d;
        cluster.with_node(id, [&](NodeRuntime& node) {
            d.tick = node.tick;
            if (!node.install_due) return;
            d.present = true;
            d.generation = node.install_due->image.generation;
            d.applied_slot = node.install_due->image.offer.applied_slot;
        });
        return d;
    };
    Due first;
    ASSERT_TRUE(wait_until([&] { return (first = due_now()).present; }, 60'000)) << cluster.diagnostics(id);
    Due last = first;
    EXPECT_TRUE(wait_until([&] {
        last = due_now();
        return !last.present || last.generation != first.generation || last.tick >= first.tick + kTicksWaiting;
    }, 60'000));
    EXPECT_TRUE(last.present && last.generation == first.generation)
        << "the checked image was replaced " << last.tick - first.tick << " ticks after it fell due";
    cluster.with_node(id, [](NodeRuntime& node) {
        EXPECT_TRUE(node.engine->sql.read_pool.holding(ReadHold::install));
    });

    read.end();
    ASSERT_TRUE(wait_until([&] {
        bool installed = false;
        cluster.with_node(id, [&](NodeRuntime& node) {
            installed = !node.install_due && node.engine->applied.applied_slot >= first.applied_slot;
        });
        return installed;
    }, 30'000)) << cluster.diagnostics(id);
    // One staging and its install, each moving the staging generation on.
    cluster.with_node(id, [](NodeRuntime& node) {
        EXPECT_EQ(node.engine->transfer_staging_generation, 2u);
        EXPECT_FALSE(node.engine->sql.read_pool.holding());
    });
}

// Parks the creation of the sender's pin file.
class PinFileParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        if (name == data_dir_name::kTransferPin) park_here();
        return ForwardingFs::open_at(dir, name, flags);
    }
};

// A leader asked for its image while a client write runs without the node
// mutex (here the gate held and the write marked as executing): the pin
// makes its files without the node mutex (the leader answers while their
// creation is parked), queues at the write gate instead of being refused,
// and takes its snapshot as soon as the write hands the gate on. The
// stream then finds replica 4 stopped and ends.
void serve_pin_behind_a_running_write(Cluster& cluster, PinFileParkingFs& parking) {
    auto leader = cluster.wait_for_leader(30'000);
    ASSERT_TRUE(leader);
    NodeRuntime* runtime = nullptr;
    uint64_t applied = 0;
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        runtime = &node;
        node.client_waits.gate.held = true;
        node.engine->write_executing = true;
        applied = node.engine->applied.applied_slot;
        EXPECT_LT(node.engine->applied.durable_state_slot, applied);
    });
    ASSERT_NE(runtime, nullptr);
    uint8_t request[8];
    put_u64(request, 1);
    parking.arm();
    EXPECT_EQ(serve_transfer_request(*runtime, 4, request), FrameOutcome::handled);
    ASSERT_TRUE(parking.wait_parked(30'000));
    uint64_t tick = 0;
    cluster.with_node(*leader, [&](NodeRuntime& node) { tick = node.tick; });
    ASSERT_TRUE(wait_until([&] {
        uint64_t now = 0;
        cluster.with_node(*leader, [&](NodeRuntime& node) { now = node.tick; });
        return now > tick + 2;
    }));
    EXPECT_FALSE(parking.gave_up()) << "the node mutex was held while the pin file was made";
    parking.release();
    auto state = [&](bool& queued, bool& serving) {
        cluster.with_node(*leader, [&](NodeRuntime& node) {
            queued = node.client_waits.gate.head != nullptr;
            serving = node.transfer_serving != 0;
        });
    };
    bool queued = false, serving = false;
    EXPECT_TRUE(wait_until(
        [&] {
            state(queued, serving);
            return queued || !serving;
        },
        30'000));
    EXPECT_TRUE(serving) << "the pin gave up instead of waiting for the write";
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        node.engine->write_executing = false;
        release_write_gate(node);
    });
    EXPECT_TRUE(wait_until(
        [&] {
            state(queued, serving);
            return !serving;
        },
        30'000));
    cluster.with_node(*leader, [&](NodeRuntime& node) {
        EXPECT_GE(node.engine->applied.durable_state_slot, applied) << "no snapshot was taken for the pin";
        EXPECT_FALSE(node.client_waits.gate.held);
        EXPECT_FALSE(node.engine->transfer_pin_active);
    });
}

TEST(TransferCluster, ReplicasBehindTheTrimComeBackByTransfer) {
    ClusterOptions options;
    options.voters = 3;
    options.learners = {NodeRole::ReadReplica, NodeRole::ReadReplica};
    PinFileParkingFs parking;
    options.file_layers = {&parking, &parking, &parking};
    Cluster cluster(options);
    for (uint32_t id = 1; id <= 4; id++) ASSERT_TRUE(cluster.start(id));
    ASSERT_TRUE(cluster.wait_for_leader(30'000));
    ASSERT_TRUE(cluster.write("create table t(x integer primary key, y text)", 30'000));
    ASSERT_TRUE(cluster.write("insert into t values (1, 'before')", 30'000));
    ASSERT_TRUE(cluster.wait_converged());
    ASSERT_TRUE(cluster.stop(4));
    const std::vector<std::string> early_payloads = payload_files(cluster.settings(1).data_dir);
    ASSERT_FALSE(early_payloads.empty());

    // Past a checkpoint (10,000 slots and a write), the voters' reports, the
    // trim and the reclamation of the first journal segment.
    ASSERT_TRUE(cluster.decide_noops(10'100));
    ASSERT_TRUE(cluster.write("insert into t values (2, 'after')", 30'000));
    ASSERT_TRUE(wait_until(
        [&] {
            for (uint32_t id = 1; id <= 3; id++) {
                NodeView v = cluster.view(id);
                if (v.trim_slot == 0 || v.first_retained_slot <= 2) return false;
            }
            return true;
        },
        30'000))
        << "trim " << cluster.view(1).trim_slot << ", first retained " << cluster.view(1).first_retained_slot;
    // The payloads of the writes in the reclaimed segment go after it, on
    // the reclamation worker.
    EXPECT_TRUE(wait_until(
        [&] {
            for (const std::string& name : payload_files(cluster.settings(1).data_dir))
                if (std::count(early_payloads.begin(), early_payloads.end(), name) != 0) return false;
            return true;
        },
        30'000));
    ASSERT_TRUE(cluster.write("insert into t values (3, 'trimmed')", 30'000));
    serve_pin_behind_a_running_write(cluster, parking);

    for (uint32_t id : {4u, 5u}) {
        SCOPED_TRACE(id == 4 ? "stopped replica, a long read on its old image" : "new replica");
        if (id == 4) {
            ASSERT_NO_FATAL_FAILURE(come_back_beside_a_long_read(cluster, id));
        } else {
            ASSERT_TRUE(cluster.start(id));
        }
        std::vector<InstallationState> seen = follow_install(cluster, id);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), InstallationState::active) << cluster.diagnostics(id);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), InstallationState::failed), 0);
        ASSERT_TRUE(cluster.write("insert into t values (" + std::to_string(10 + id) + ", 'follows')", 30'000));
        ASSERT_TRUE(cluster.wait_converged(30'000)) << cluster.diagnostics(id);
        NodeView replica = cluster.view(id);
        NodeView voter = cluster.view(1);
        EXPECT_EQ(replica.chain_head, voter.chain_head);
        EXPECT_EQ(replica.history_digest, voter.history_digest);
    }
    EXPECT_EQ(cluster.query(5, "select x from t order by x"), cluster.query(1, "select x from t order by x"));
    cluster.stop_all();
}

// A follower puts applied writes straight into current.db: while its pin is
// copied without the node mutex, it applies the cluster's writes without
// touching the file and serves no read of the stale image; the copy is the
// snapshot's image, and once the pin ends the follower's pump brings the
// writes in.
TEST(TransferCluster, FollowerPinKeepsItsImageWhileTheClusterWrites) {
    ClusterOptions options;
    options.voters = 3;
    Cluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    ASSERT_TRUE(cluster.write("create table t(x integer primary key)", 30'000));
    ASSERT_TRUE(cluster.write("insert into t values (1)", 30'000));
    ASSERT_TRUE(cluster.wait_converged(30'000));
    auto leader = cluster.wait_for_leader(30'000);
    ASSERT_TRUE(leader);
    const uint32_t follower = *leader % 3 + 1;

    Result<TransferPin> pin = fail(Error::StateUnavailable);
    platform::Fs* fs = nullptr;
    platform::Dir root;
    ASSERT_TRUE(cluster.with_node(follower, [&](NodeRuntime& node) {
        pin = begin_transfer_pin(*node.engine);
        fs = node.engine->fs;
        root = node.engine->data_dir.root();
    }));
    ASSERT_TRUE(pin) << error_name(pin.error());
    uint64_t last = 0;
    for (int x = 2; x <= 4; x++) {
        auto written = cluster.write("insert into t values (" + std::to_string(x) + ")", 30'000);
        ASSERT_TRUE(written) << error_name(written.error());
        last = written->slot;
    }
    ASSERT_TRUE(cluster.wait_applied(last, 30'000));
    EXPECT_TRUE(cluster.query(follower, "select x from t order by x").empty());
    cluster.with_node(follower, [&](NodeRuntime& node) {
        EXPECT_FALSE(node.failed);
        EXPECT_TRUE(node.engine->needs_rebuild);
        EXPECT_EQ(node.engine->applied.durable_state_slot, pin->offer.applied_slot);
    });

    Status copied = copy_transfer_pin(*fs, *pin);
    cluster.with_node(follower, [&](NodeRuntime& node) { end_transfer_pin(*node.engine, *pin); });
    ASSERT_TRUE(copied) << error_name(copied.error());
    std::vector<uint8_t> bytes(pin->offer.image_size);
    auto n = read_transfer_pin(*fs, *pin, 0, bytes);
    ASSERT_TRUE(n && *n == bytes.size());
    EXPECT_EQ(sha256({bytes}), pin->offer.image_sha256);
    TempDir scratch;
    const std::string copy = write_image_file(scratch / "copy.db", bytes);
    EXPECT_EQ(rows_of_file(copy, "pragma integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(rows_of_file(copy, "select x from t order by x"), std::vector<std::string>{"1"});
    cluster.with_node(follower, [&](NodeRuntime&) { release_transfer_pin(*fs, root, *pin); });

    ASSERT_TRUE(wait_until([&] { return cluster.query(follower, "select count(*) from t") == std::vector<std::string>{"4"}; },
                           30'000));
    EXPECT_TRUE(cluster.wait_converged(30'000));
    EXPECT_EQ(cluster.query(follower, "select x from t order by x"), cluster.query(*leader, "select x from t order by x"));
    cluster.with_node(follower, [&](NodeRuntime& node) { EXPECT_FALSE(node.failed); });
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
