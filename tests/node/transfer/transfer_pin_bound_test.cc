// A follower serves a transfer while writes stream through the leader, on a
// disk whose syncs are slow: every write it applies goes straight into
// current.db, which undoes a pin prepared before it. The pin still ends
// within a few rounds, a small read sent to the follower meanwhile is not
// held for long, and afterwards the follower catches up with nothing held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/consensus/paxos_core.h"
#include "engine/engine_pump.h"
#include "engine/store/data_dir.h"
#include "node/links/catch_up.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/peer_link.h"
#include "node/transfer/transfer_sender.h"
#include "platform/clock.h"
#include "tests/client/client_test_support.h"
#include "tests/engine/forwarding_fs.h"
#include "tests/node/support/backlog_drain.h"
#include "tests/node/support/cluster_harness.h"
#include "util/le.h"

namespace qv::test {
namespace {

// How much longer each sync of the slowed disk takes.
constexpr uint64_t kSyncLagMs = 20;

// The follower's disk. Counts the pin files made (one for each round that
// prepares) and the bytes copied into them (only a pin that began copies).
// Each pin file's creation returns only once `decided` moved on, so that a
// write is decided while every round prepares.
class PinDisk final : public ForwardingFs {
public:
    std::atomic<bool> slow{false};
    std::atomic<bool> skip_syncs{false};
    // Set before the pin starts; `wait_decided` turns it on and off.
    std::function<uint64_t()> decided;
    std::atomic<bool> wait_decided{false};
    std::atomic<uint32_t> pin_files{0};
    std::atomic<uint64_t> pin_bytes{0};

    Result<platform::File> open_at(platform::Dir dir, std::string_view name, const platform::OpenFlags& flags) override {
        if (name == data_dir_name::kTransferPin && wait_decided.load()) {
            const uint64_t from = decided();
            wait_until([&] { return decided() > from; }, 10'000);
        }
        auto file = ForwardingFs::open_at(dir, name, flags);
        if (file && name == data_dir_name::kTransferPin) {
            pin_files++;
            pin_fd_ = file->fd;
        }
        return file;
    }
    void close(platform::Handle h) override {
        if (h.fd == pin_fd_.load()) pin_fd_ = -1;
        ForwardingFs::close(h);
    }
    Status pwrite(platform::File f, uint64_t offset, std::span<const uint8_t> data) override {
        if (f.fd == pin_fd_.load()) pin_bytes += data.size();
        return ForwardingFs::pwrite(f, offset, data);
    }
    Status sync(platform::File f) override { return synced([&] { return ForwardingFs::sync(f); }); }
    Status datasync(platform::File f) override { return synced([&] { return ForwardingFs::datasync(f); }); }
    Status sync_dir(platform::Dir d) override { return synced([&] { return ForwardingFs::sync_dir(d); }); }

private:
    // A slower disk, not a synchronisation: nothing waits for the lag. The
    // setup's ten thousand slots skip their syncs (nothing here survives a
    // power cut).
    template <class F>
    Status synced(F&& call) {
        if (skip_syncs.load()) return ok();
        if (slow.load()) platform::sleep_ms(kSyncLagMs);
        return call();
    }
    std::atomic<int> pin_fd_{-1};
};

// A cluster of three whose follower never leads (a write connection of
// its own would have it rebuild its image instead of taking writes' pages),
// each member on a PinDisk, past a checkpoint, the trim and the reclamation
// of the first journal segment: a requester at slot 1 is served by
// transfer.
struct PinCluster {
    static constexpr uint32_t follower = 3;
    PinDisk disks[3];
    std::unique_ptr<Cluster> cluster;

    PinDisk& disk() { return disks[follower - 1]; }
    void start() {
        ClusterOptions options = client_cluster_options();
        options.voters = 3;
        options.file_layers = {&disks[0], &disks[1], &disks[2]};
        cluster = std::make_unique<Cluster>(options);
        cluster->hold_campaigns({follower});
        ASSERT_TRUE(cluster->start_all());
        ASSERT_TRUE(cluster->wait_settled());
        ASSERT_TRUE(cluster->write("create table t(x integer primary key, y text)", 30'000));
        for (PinDisk& d : disks) d.skip_syncs = true;
        ASSERT_TRUE(cluster->decide_noops(10'100));
        ASSERT_TRUE(cluster->write("insert into t(y) values ('after the checkpoint')", 30'000));
        ASSERT_TRUE(wait_until([&] { return cluster->view(follower).first_retained_slot > 2; }, 60'000))
            << "first retained " << cluster->view(follower).first_retained_slot;
        for (PinDisk& d : disks) d.skip_syncs = false;
        disk().decided = [this] {
            uint64_t slot = 0;
            cluster->with_node(follower, [&](NodeRuntime& node) { slot = node.engine->core->decided_slot; });
            return slot;
        };
    }
    // The voter that neither leads nor serves: it sends the follower
    // nothing of its own (a leader's heartbeats would show what it decided).
    uint32_t requester() {
        auto leader = cluster->wait_for_leader(30'000);
        return leader ? 3 - *leader : 0;
    }
    // The requester asks the follower for its image, at slot 1, as if on the
    // session numbered `session`.
    void ask_for_image(uint64_t session = 0) {
        NodeRuntime* runtime = nullptr;
        ASSERT_TRUE(cluster->with_node(follower, [&](NodeRuntime& node) { runtime = &node; }));
        const uint32_t from = requester();
        ASSERT_NE(from, 0u);
        uint8_t request[8];
        put_u64(request, 1);
        ASSERT_EQ(serve_transfer_request(*runtime, from, request, session), FrameOutcome::handled);
    }
    // The requester sends the follower a learn of `count` slots from the
    // one `ahead` past its decided slot; the slot before the learn's first.
    uint64_t learn_from_requester(uint64_t ahead, uint32_t count) {
        uint64_t before_first = 0;
        const uint32_t from = requester();
        cluster->with_node(from, [&](NodeRuntime& node) {
            Engine& engine = *node.engine;
            PaxosMessage learn;
            learn.kind = MessageKind::learn;
            learn.from = from;
            learn.to = follower;
            learn.from_slot = engine.core->decided_slot + 1 + ahead;
            learn.count = count;
            before_first = learn.from_slot - 1;
            engine.output->reset();
            engine.output->append_message(learn);
            EXPECT_TRUE(engine_pump(engine));
        });
        return before_first;
    }
    // With writes streaming, the follower's write gate held and every round
    // of the pin undone by an apply: the pin the requester asks for at slot
    // 1 keeps the pages of later writes out of current.db while it waits
    // for its turn at the gate.
    void keep_entries_back() {
        const uint64_t before = cluster->view(follower).applied_slot;
        ASSERT_TRUE(wait_until([&] { return cluster->view(follower).applied_slot > before + 20; }, 60'000));
        ASSERT_NE(requester(), 0u);
        cluster->with_node(follower, [](NodeRuntime& node) { node.client_waits.gate.held = true; });
        disk().wait_decided = true;
        ASSERT_NO_FATAL_FAILURE(ask_for_image(1));
        ASSERT_TRUE(wait_until([&] { return kept_back() || !serving(); }, 30'000));
        disk().wait_decided = false;
        ASSERT_TRUE(kept_back()) << "the pin ended before it kept entries back";
    }
    bool kept_back() {
        bool waits = false;
        cluster->with_node(follower, [&](NodeRuntime& node) { waits = node.engine->pages_wait_for_pin; });
        return waits;
    }
    bool serving() {
        bool busy = false;
        cluster->with_node(follower, [&](NodeRuntime& node) { busy = node.transfer_serving != 0; });
        return busy;
    }
};

TEST(TransferPinBound, FollowerPinEndsWithinRoundsWhileWritesStream) {
    PinCluster pins;
    ASSERT_NO_FATAL_FAILURE(pins.start());
    Cluster& cluster = *pins.cluster;
    const uint32_t follower = PinCluster::follower;
    PinDisk& disk = pins.disk();

    // Two writers, the follower's disk slowed.
    disk.slow = true;
    StreamingWriters writers(cluster, 2);
    const uint64_t before = cluster.view(follower).applied_slot;
    ASSERT_TRUE(wait_until([&] { return cluster.view(follower).applied_slot > before + 10; }, 30'000));

    disk.wait_decided = true;
    // The pin's rounds are over once it copies, or once the transfer ended.
    auto pinning = [&] { return disk.pin_bytes.load() == 0 && pins.serving(); };
    // The leader asks: ahead of any image the follower pins, it stages
    // nothing from the stream.
    ASSERT_NO_FATAL_FAILURE(pins.ask_for_image());

    const NodeSettings at = cluster.settings(follower);
    const std::string small_read = R"({"op":"query","level":"any","sql":"select count(*) from t"})";
    uint64_t longest_ms = 0;
    uint64_t reads = 0;
    const uint64_t deadline = platform::monotonic_ms() + 30'000;
    do {
        const uint64_t start = platform::monotonic_ms();
        const std::string answer = ask_text(at, small_read, 30'000);
        longest_ms = std::max(longest_ms, platform::monotonic_ms() - start);
        reads++;
        // Once the pin began, the follower refuses reads of the image it
        // keeps still for the copy: refused or answered, a read is not held.
        EXPECT_TRUE(answer_ok(answer) || answer_string(answer, "error") == "retry") << answer;
    } while (pinning() && platform::monotonic_ms() < deadline);
    const bool ended = !pinning();
    writers.stop();
    disk.wait_decided = false;
    disk.slow = false;

    EXPECT_TRUE(ended) << "the pin still ran with writes streaming";
    EXPECT_LE(disk.pin_files.load(), 3u) << "rounds of the pin";
    EXPECT_GT(disk.pin_bytes.load(), 0u) << "the pin gave up";
    EXPECT_LT(longest_ms, 1000u) << "a small read waited behind the pin; " << reads << " reads, " << writers.written()
                                 << " writes";

    // Nothing stays held or kept back: the follower applies what the
    // leader did.
    ASSERT_TRUE(wait_until([&] { return !pins.serving(); }, 30'000));
    ASSERT_TRUE(cluster.wait_converged(60'000));
    cluster.with_node(follower, [&](NodeRuntime& node) {
        EXPECT_FALSE(node.failed);
        EXPECT_FALSE(node.engine->pages_wait_for_pin);
        EXPECT_TRUE(node.engine->apply_backlog.empty());
        EXPECT_FALSE(node.engine->sql.read_pool.holding());
    });
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), cluster.query(1, "select count(*) from t"));
    cluster.stop_all();
}

// Entries a pin kept out of current.db, enough of them to wait for: fewer
// under a sanitizer, which writes more slowly, and still many steps.
constexpr size_t kKeptBack = kSanitized ? 400 : 2000;

// A follower's pin whose first round an apply undid keeps the pages of
// later writes out of current.db, and then gives up: its turn at the
// follower's write gate (held here) does not come within its budget.
// Thousands of entries wait by then; they go in a step at a time, the
// follower answering `status` between the steps, and it ends where the
// leader is.
TEST(TransferPinBound, EntriesKeptBackByAPinThatGaveUpGoInInSteps) {
    PinCluster pins;
    ASSERT_NO_FATAL_FAILURE(pins.start());
    Cluster& cluster = *pins.cluster;
    const uint32_t follower = PinCluster::follower;
    PinDisk& disk = pins.disk();
    auto kept_back = [&] { return pins.kept_back(); };

    // Writes come quicker without their syncs: thousands are kept back
    // within the pin's budget.
    for (PinDisk& d : pins.disks) d.skip_syncs = true;
    StreamingWriters writers(cluster, 2);
    const uint64_t before = cluster.view(follower).applied_slot;
    (void)take_longest_hold(cluster, follower);
    ASSERT_TRUE(wait_until([&] { return cluster.view(follower).applied_slot > before + 200; }, 60'000));
    const LongestHold usual = take_longest_hold(cluster, follower);

    cluster.with_node(follower, [](NodeRuntime& node) { node.client_waits.gate.held = true; });
    disk.wait_decided = true;
    ASSERT_NO_FATAL_FAILURE(pins.ask_for_image());
    ASSERT_TRUE(wait_until([&] { return kept_back() || !pins.serving(); }, 30'000));
    disk.wait_decided = false;
    const bool waited = wait_until([&] { return !kept_back() || backlog_entries(cluster, follower) >= kKeptBack; },
                                   60'000);
    writers.stop();
    ASSERT_TRUE(waited && kept_back()) << "the pin gave up with " << backlog_entries(cluster, follower)
                                       << " entries kept back";

    const BacklogDrain drain = watch_backlog_drain(cluster, follower, "after the pin gave up", usual, [&] {
        EXPECT_TRUE(wait_until([&] { return !kept_back(); }, 60'000));
    });
    cluster.with_node(follower, [](NodeRuntime& node) { release_write_gate(node); });
    EXPECT_TRUE(drain.drained);
    EXPECT_EQ(disk.pin_bytes.load(), 0u) << "the pin began";
    EXPECT_GT(drain.partial_looks, 0u) << "the backlog went in in one hold";
    EXPECT_GT(drain.status_with_backlog, 0u) << "no status answer came while entries waited";

    ASSERT_TRUE(wait_until([&] { return !pins.serving(); }, 30'000));
    ASSERT_TRUE(cluster.wait_converged(60'000));
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), cluster.query(1, "select count(*) from t"));
    cluster.stop_all();
}

// Ways the member a transfer is for stops needing it.
struct NoLongerNeeded {
    const char* name;
    std::function<void(PinCluster& pins, uint32_t requester)> end_need;
};

void PrintTo(const NoLongerNeeded& c, std::ostream* os) { *os << c.name; }

class TransferPinUnwanted : public testing::TestWithParam<NoLongerNeeded> {};

// A follower's pin whose first round an apply undid keeps the pages of
// later writes out of current.db while it waits for its turn at the write
// gate (held here, so that it would wait out its whole budget). Once its
// requester no longer needs it, the pin ends at its next look, well within
// that budget, and the entries kept back go in.
TEST_P(TransferPinUnwanted, PinEndsAtOnceAndLetsTheEntriesKeptBackIn) {
    PinCluster pins;
    ASSERT_NO_FATAL_FAILURE(pins.start());
    Cluster& cluster = *pins.cluster;
    const uint32_t follower = PinCluster::follower;
    PinDisk& disk = pins.disk();
    for (PinDisk& d : pins.disks) d.skip_syncs = true;
    StreamingWriters writers(cluster, 2);
    ASSERT_NO_FATAL_FAILURE(pins.keep_entries_back());
    const uint32_t requester = pins.requester();

    GetParam().end_need(pins, requester);
    // Well within the pin's own budget (a client op's, ten seconds of
    // ticks from its start): nothing but the requester's need ended it.
    const bool ended = wait_until([&] { return !pins.serving() && !pins.kept_back(); }, kClientWaitBudgetMs / 4);
    const size_t waiting = backlog_entries(cluster, follower);
    cluster.with_node(follower, [](NodeRuntime& node) { release_write_gate(node); });
    writers.stop();
    EXPECT_TRUE(ended) << "the pin still held the follower's applies; " << waiting << " entries kept back";
    EXPECT_EQ(disk.pin_bytes.load(), 0u) << "the pin began";

    ASSERT_TRUE(wait_until([&] { return !pins.serving(); }, 30'000));
    ASSERT_TRUE(cluster.wait_converged(60'000));
    cluster.with_node(follower, [](NodeRuntime& node) {
        EXPECT_FALSE(node.failed);
        EXPECT_TRUE(node.engine->apply_backlog.empty());
        EXPECT_FALSE(node.engine->sql.read_pool.holding());
    });
    EXPECT_EQ(cluster.query(follower, "select count(*) from t"), cluster.query(1, "select count(*) from t"));
    cluster.stop_all();
}

INSTANTIATE_TEST_SUITE_P(
    Need, TransferPinUnwanted,
    testing::Values(
        // Killed or restarted: the connection the image would go out on
        // ended.
        NoLongerNeeded{"ConnectionEnded",
                       [](PinCluster& pins, uint32_t requester) {
                           pins.cluster->with_node(PinCluster::follower, [&](NodeRuntime& node) {
                               if (auto link = find_peer_link(node, requester)) link_wake(*link);
                           });
                       }},
        // Back after a restart, it asks again on a session of its own.
        NoLongerNeeded{"AskedAgainFromANewSession",
                       [](PinCluster& pins, uint32_t) { ASSERT_NO_FATAL_FAILURE(pins.ask_for_image(2)); }},
        // It shows it decided every slot the pin holds, by a learn of the
        // one after its decided slot: range recovery covers it.
        NoLongerNeeded{"CaughtUpByLearning",
                       [](PinCluster& pins, uint32_t) { (void)pins.learn_from_requester(0, 1); }}),
    [](const testing::TestParamInfo<NoLongerNeeded>& info) { return std::string(info.param.name); });

// A member far behind asks in runs of range learns, all but the first
// starting at slots it lacks: such a learn shows nothing of what it
// decided, and the pin it needs stays.
TEST(TransferPinBound, ALearnOfARangeAheadLeavesThePinInPlace) {
    PinCluster pins;
    ASSERT_NO_FATAL_FAILURE(pins.start());
    Cluster& cluster = *pins.cluster;
    const uint32_t follower = PinCluster::follower;
    for (PinDisk& d : pins.disks) d.skip_syncs = true;
    StreamingWriters writers(cluster, 2);
    ASSERT_NO_FATAL_FAILURE(pins.keep_entries_back());
    const uint32_t requester = pins.requester();

    // The second learn of a run: its first slot lies a range past the
    // requester's decided slot, far past the slot it asked the image for.
    const uint64_t before_first = pins.learn_from_requester(kSlotsPerRange, kSlotsPerRange);
    auto heard = [&] {
        bool seen = false;
        cluster.with_node(follower, [&](NodeRuntime& node) {
            const PaxosCore& core = *node.engine->core;
            seen = core.acknowledged[size_t(paxos_voter_index(core, requester))] >= before_first;
        });
        return seen;
    };
    ASSERT_TRUE(wait_until(heard, 30'000)) << "the learn never arrived";
    uint64_t requester_applied = 0;
    cluster.with_node(follower, [&](NodeRuntime& node) { requester_applied = node.transfer_requester_applied; });
    EXPECT_EQ(requester_applied, 1u) << "a learn of a range ahead counted as decided";
    EXPECT_TRUE(pins.serving() && pins.kept_back()) << "the pin ended while its member still needed it";

    cluster.with_node(follower, [](NodeRuntime& node) { release_write_gate(node); });
    writers.stop();
    ASSERT_TRUE(wait_until([&] { return !pins.serving(); }, 60'000));
    ASSERT_TRUE(cluster.wait_converged(60'000));
    cluster.stop_all();
}

}  // namespace
}  // namespace qv::test
