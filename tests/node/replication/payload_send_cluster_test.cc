// A leader's payload sends on a live cluster: a follower catching up on
// large writes gets their payloads read off the leader's node mutex, and a
// leader whose copy of a payload it must send is gone or damaged fetches it
// from a member that holds it, so the slot decides and writes go on.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "engine/sql/write_path.h"
#include "node/pump/node_pump.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/cluster_harness.h"

namespace qv::test {
namespace {

constexpr size_t kPayloadLeafLength = 62;

enum class Loss : uint8_t { none, missing, damaged };

// Once armed, acts on the first read of a payload file that exists: parks
// it (until released, 5 s at most), or takes the file's bytes and then
// removes or damages it, as a collection or the disk might have.
class PayloadReadFs final : public ParkingFs {
public:
    PayloadReadFs() : ParkingFs(std::chrono::seconds(5)) {}
    // Set before the node starts.
    void lose_on_read(Loss loss) { loss_ = loss; }

    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        if (name.size() == kPayloadLeafLength && !flags.write && !flags.create && armed() &&
            inner_.stat_at(dir, name)) {
            if (loss_ == Loss::none) {
                park_here();
            } else {
                lose(dir, name);
            }
        }
        return inner_.open_at(dir, name, flags);
    }
    // The bytes of the payload lost, once one was.
    std::optional<std::vector<uint8_t>> lost() {
        std::lock_guard lock(lost_mutex_);
        return lost_;
    }

private:
    void lose(platform::Dir dir, std::string_view name) {
        std::lock_guard lock(lost_mutex_);
        if (lost_ || !armed()) return;
        platform::OpenFlags rw;
        rw.write = true;
        auto file = inner_.open_at(dir, name, rw);
        if (!file) return;
        auto info = inner_.stat(*file);
        std::vector<uint8_t> bytes(info ? size_t(info->size) : 0);
        auto got = inner_.pread(*file, 0, bytes);
        if (got && *got == bytes.size() && !bytes.empty()) {
            if (loss_ == Loss::damaged) {
                const uint8_t flipped = uint8_t(bytes[bytes.size() / 2] ^ 0xff);
                (void)inner_.pwrite(*file, bytes.size() / 2, {&flipped, 1});
            }
            lost_ = std::move(bytes);
        }
        inner_.close(*file);
        if (lost_ && loss_ == Loss::missing) (void)inner_.unlink(dir, name);
        if (lost_) release();
    }

    Loss loss_ = Loss::none;
    std::mutex lost_mutex_;
    std::optional<std::vector<uint8_t>> lost_;
};

ClusterOptions options_with(std::vector<PayloadReadFs>& layers) {
    ClusterOptions options;
    // Slow builds (the thread sanitizer's) keep their leader throughout.
    options.tick_ms = 100;
    for (PayloadReadFs& fs : layers) options.file_layers.push_back(&fs);
    return options;
}

// A failed check must not leave a thread parked for the stop to join.
struct ReleaseAtEnd {
    std::vector<PayloadReadFs>& layers;
    ~ReleaseAtEnd() {
        for (PayloadReadFs& fs : layers) fs.release();
    }
};

// Starts the members and applies table t everywhere: `created` is the
// write that made it.
void start_with_table(Cluster& cluster, AcknowledgedWrite& created) {
    ASSERT_TRUE(cluster.start_all());
    ASSERT_TRUE(cluster.wait_settled());
    auto written = cluster.write("create table t(id integer primary key, v blob)");
    ASSERT_TRUE(written) << error_name(written.error());
    ASSERT_TRUE(cluster.wait_applied(written->slot));
    created = *written;
}

void expect_none_failed(Cluster& cluster) {
    for (uint32_t id = 1; id <= cluster.size(); id++)
        cluster.with_node(id, [&](NodeRuntime& node) { EXPECT_FALSE(node.failed) << "node " << id; });
}

// The leader reads the payloads a returning follower lacks while its node
// mutex stays free: whatever takes the mutex (a status answer, the ticker)
// gets it while a payload file is being read.
TEST(LeaderPayloadSend, CatchUpReadsPayloadsOffTheNodeMutex) {
    std::vector<PayloadReadFs> layers(3);
    Cluster cluster(options_with(layers));
    ReleaseAtEnd release_at_end{layers};
    AcknowledgedWrite created;
    ASSERT_NO_FATAL_FAILURE(start_with_table(cluster, created));
    const uint32_t behind = created.leader == 1 ? 2 : 1;
    ASSERT_TRUE(cluster.stop(behind));
    uint64_t last = 0;
    for (int i = 0; i < 12; i++) {
        auto row = cluster.write("insert into t(v) values (randomblob(200000))");
        ASSERT_TRUE(row) << error_name(row.error());
        last = row->slot;
    }
    std::optional<uint32_t> leader = cluster.wait_for_leader();
    ASSERT_TRUE(leader);
    PayloadReadFs& layer = layers[*leader - 1];
    layer.arm();
    ASSERT_TRUE(cluster.start(behind));
    ASSERT_TRUE(layer.wait_parked(30'000));
    EXPECT_TRUE(cluster.with_node(*leader, [](NodeRuntime&) {}));
    layer.release();
    EXPECT_FALSE(layer.gave_up()) << "a payload was read under the leader's node mutex";
    EXPECT_TRUE(cluster.wait_applied(last, 30'000));
    EXPECT_TRUE(cluster.wait_converged(30'000));
    expect_none_failed(cluster);
}

class LeaderLosesPayload : public ::testing::TestWithParam<Loss> {};

// The only copy of a new write's payload, the leader's, goes missing or is
// damaged just as its accepts leave; a follower is then given a copy. The
// leader finds the loss when it sends, fetches the copy, and the slot
// decides everywhere; the next write goes through and no node fails.
TEST_P(LeaderLosesPayload, FetchesItFromAMemberAndTheSlotDecides) {
    std::vector<PayloadReadFs> layers(3);
    for (PayloadReadFs& fs : layers) fs.lose_on_read(GetParam());
    Cluster cluster(options_with(layers));
    ReleaseAtEnd release_at_end{layers};
    AcknowledgedWrite created;
    ASSERT_NO_FATAL_FAILURE(start_with_table(cluster, created));
    const uint32_t leader = created.leader;
    const uint32_t holder = leader == 1 ? 2 : 1;
    PayloadReadFs& layer = layers[leader - 1];

    layer.arm();
    uint64_t slot = 0;
    ASSERT_TRUE(wait_until([&] {
        Error refused = Error::None;
        cluster.with_node(leader, [&](NodeRuntime& node) {
            auto written = execute_write(*node.engine, true,
                                         WriteRequest::of_script("insert into t(v) values (randomblob(150000))"), {},
                                         nullptr);
            if (written) slot = written->slot;
            else refused = written.error();
            node_pump(node);
        });
        return slot != 0 || (refused != Error::LeaderNotReady && refused != Error::WriteInFlight);
    }));
    ASSERT_NE(slot, 0u);
    ASSERT_TRUE(wait_until([&] { return layer.lost().has_value(); }));
    const std::vector<uint8_t> bytes = *layer.lost();
    bool stored = false;
    ASSERT_TRUE(cluster.with_node(holder, [&](NodeRuntime& node) {
        stored = node.engine->payloads.store(bytes).has_value();
    }));
    ASSERT_TRUE(stored);

    EXPECT_TRUE(cluster.wait_applied(slot, 30'000)) << "the slot never decided";
    auto next = cluster.write("insert into t(v) values (x'01')", 30'000);
    EXPECT_TRUE(next) << error_name(next.error());
    EXPECT_TRUE(cluster.wait_converged(30'000));
    expect_none_failed(cluster);
}

INSTANTIATE_TEST_SUITE_P(Losses, LeaderLosesPayload, ::testing::Values(Loss::missing, Loss::damaged),
                         [](const auto& info) { return info.param == Loss::missing ? "missing" : "damaged"; });

}  // namespace
}  // namespace qv::test
