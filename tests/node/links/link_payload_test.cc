// Payloads on a link: the outbox queues them by name, the link's writer reads
// them without the node mutex into the same frames as before, a dispatch
// stops at a link's first refusal, and a payload the writer cannot load is
// asked of the peers and sent once a peer's copy is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/consensus/message_format.h"
#include "engine/store/payload_store.h"
#include "node/links/outbox.h"
#include "node/replication/payload_exchange.h"
#include "platform/clock.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/link_test_support.h"
#include "transport/connect_watchdog.h"

namespace qv::test {
namespace {

// Counts the reads of payload files (a read-only open of a payload's leaf
// name) and, once armed, parks the first.
class PayloadReadFs final : public ParkingFs {
public:
    PayloadReadFs() : ParkingFs(std::chrono::seconds(3)) {}
    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        if (name.size() == kPayloadLeaf && !flags.write && !flags.create) {
            reads++;
            park_here();
        }
        return inner_.open_at(dir, name, flags);
    }
    static constexpr size_t kPayloadLeaf = 62;
    std::atomic<uint64_t> reads{0};
};

std::vector<uint8_t> payload_bytes(uint8_t seed, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++) bytes[i] = uint8_t(seed + i * 131);
    return bytes;
}

PaxosMessage write_message(MessageKind kind, uint64_t slot, const Digest& hash, uint64_t length) {
    PaxosMessage m;
    m.kind = kind;
    m.from = 1;
    m.to = 2;
    m.slot = slot;
    m.value.tag = ValueTag::command;
    m.value.command.kind = CommandKind::write;
    m.value.command.write.payload_digest = hash;
    m.value.command.write.payload_length = length;
    return m;
}

std::vector<uint8_t> payload_data(const Digest& hash, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> out(hash.begin(), hash.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// The accept of slot `slot`, as a consensus frame's payload.
std::vector<uint8_t> consensus_payload(const NodeRuntime& node, const PaxosMessage& m) {
    LinkFrame frame = *consensus_message_frame(node.engine->configuration_id, m);
    return {frame.begin() + kFrameHeaderBytes, frame.end()};
}

// Without a writer: the queue as the outbox leaves it.
class LinkPayloadQueue : public ::testing::Test {
protected:
    void SetUp() override {
        config.settings.fs = &fs;
        node = make_test_runtime(config);
        link = std::make_shared<PeerLink>(*node, "127.0.0.1", 2, 1, NodeRole::DataVoter, LinkKnobs{});
        std::lock_guard lock(link->mutex);
        link->connected = true;
        node->links.push_back(link);
    }
    void TearDown() override { release_test_runtime(std::move(node)); }
    PayloadReadFs fs;
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    std::shared_ptr<PeerLink> link;
};

// A link with room for one payload and its accept: the next payload is
// refused, and nothing more is offered to that link or read for it.
TEST_F(LinkPayloadQueue, DispatchStopsAtTheFirstRefusedFrameAndReadsNoPayload) {
    constexpr size_t kWrites = 8;
    constexpr size_t kSize = 64 << 10;
    std::vector<Digest> hashes;
    for (size_t i = 0; i < kWrites; i++) {
        auto stored = node->engine->payloads.store(payload_bytes(uint8_t(i), kSize));
        ASSERT_TRUE(stored);
        hashes.push_back(*stored);
    }
    {
        std::lock_guard lock(link->mutex);
        for (uint32_t i = 0; i + 2 < kLinkMaxFrames; i++) link_enqueue_locked(*link, numbered_frame(i));
    }
    const uint64_t offered_before = link->frame_counter;
    fs.reads = 0;
    std::lock_guard lock(node->mutex);
    for (size_t i = 0; i < kWrites; i++)
        node->engine->outbox.push_back(write_message(MessageKind::accept, i + 1, hashes[i], kSize));
    PaxosMessage heartbeat;
    heartbeat.kind = MessageKind::heartbeat;
    heartbeat.from = 1;
    heartbeat.to = 2;
    node->engine->outbox.push_back(heartbeat);
    ASSERT_TRUE(outbox_dispatch(*node));
    EXPECT_TRUE(node->engine->outbox.empty());
    EXPECT_EQ(fs.reads.load(), 0u);
    std::lock_guard link_lock(link->mutex);
    // The first payload and its accept, then the refused second payload.
    EXPECT_EQ(link->frame_counter - offered_before, 3u);
    ASSERT_EQ(link->queue.size(), kLinkMaxFrames);
    const QueuedFrame& payload = link->queue[kLinkMaxFrames - 2];
    EXPECT_EQ(payload.kind, QueuedKind::payload);
    EXPECT_EQ(payload.payload_hash, hashes[0]);
    EXPECT_EQ(payload.bytes, payload_frame_bytes(kSize));
    EXPECT_EQ(link->queue.back().kind, QueuedKind::naming_payload);
    EXPECT_EQ(link->payloads_queued.size(), 1u);
}

// A payload queued by name counts the frame it becomes against the byte
// bound, so the bound still bounds what the writer will hold.
TEST_F(LinkPayloadQueue, PayloadByNameCountsItsFrameAgainstTheByteBound) {
    Digest a{};
    a[0] = 1;
    Digest b{};
    b[0] = 2;
    const uint64_t length = kLinkMaxBytes - payload_frame_bytes(0);
    EXPECT_TRUE(link_send_payload_named(*link, a, length));
    EXPECT_FALSE(link_send_payload_named(*link, b, 1));
    EXPECT_FALSE(link_send(*link, numbered_frame(1)));
    // Already on its way: nothing more is queued.
    EXPECT_TRUE(link_send_payload_named(*link, a, length));
    std::lock_guard lock(link->mutex);
    EXPECT_EQ(link->queue.size(), 1u);
    EXPECT_EQ(link->queued_bytes, kLinkMaxBytes);
}

// With the writer running against a listener the test holds.
class LinkPayloadWriter : public ::testing::Test {
protected:
    void SetUp() override {
        h.config.settings.fs = &fs;
        // The payloads here are named by no record: no collection may take
        // them, neither a group of one's after its checkpoint nor the pump's
        // on connect.
        h.open(0, {1, 2});
        h.node->reclamation_running = true;
        h.start_link();
        peer = h.accept_link();
        ASSERT_TRUE(peer);
        ASSERT_TRUE(h.wait_connected());
        // A stuck read fails the test instead of hanging it.
        ASSERT_TRUE(watchdog.start(peer->socket(), platform::monotonic_ns() + 20'000'000'000ull));
    }
    void TearDown() override {
        fs.release();
        watchdog.stop();
        peer.reset();
        h.stop();
    }
    Digest store(const std::vector<uint8_t>& bytes) { return *h.node->engine->payloads.store(bytes); }
    void dispatch(const PaxosMessage& m, std::optional<uint32_t> marker = std::nullopt) {
        std::lock_guard lock(h.node->mutex);
        h.node->engine->outbox = {m};
        ASSERT_TRUE(outbox_dispatch(*h.node));
        if (marker) {
            ASSERT_TRUE(link_send(*h.link, numbered_frame(*marker)));
        }
    }
    ReceivedFrame next() {
        auto frame = read_connection_frame(*peer);
        EXPECT_TRUE(frame) << "no frame";
        return frame ? *frame : ReceivedFrame{};
    }
    // The wire's order: the payload_data frame (name, then bytes), then the
    // accept naming it.
    void expect_payload_then_accept(const PaxosMessage& accept, const Digest& hash, const std::vector<uint8_t>& bytes) {
        ReceivedFrame payload = next();
        EXPECT_EQ(payload.kind, FrameKind::payload_data);
        EXPECT_TRUE(payload.payload == payload_data(hash, bytes));
        ReceivedFrame message = next();
        EXPECT_EQ(message.kind, FrameKind::consensus_message);
        EXPECT_EQ(message.payload, consensus_payload(*h.node, accept));
    }
    PayloadReadFs fs;
    LinkHarness h;
    std::unique_ptr<Connection> peer;
    ConnectWatchdog watchdog;
};

// The wire is what it was: the payload_data frame (name, then bytes) ahead
// of the accept. The file is read while the node mutex is free.
TEST_F(LinkPayloadWriter, ReadsThePayloadWithoutTheNodeMutex) {
    const std::vector<uint8_t> bytes = payload_bytes(7, 1 << 20);
    const Digest hash = store(bytes);
    const PaxosMessage accept = write_message(MessageKind::accept, 3, hash, bytes.size());
    fs.arm();
    dispatch(accept);
    ASSERT_TRUE(fs.wait_parked(10'000));
    // Free while the file is read: this would wait out the park otherwise.
    { std::lock_guard lock(h.node->mutex); }
    fs.release();
    EXPECT_FALSE(fs.gave_up()) << "the payload was read under the node mutex";
    expect_payload_then_accept(accept, hash, bytes);
}

enum class Loss : uint8_t { missing, damaged };

class LinkPayloadUnloadable : public LinkPayloadWriter, public ::testing::WithParamInterface<Loss> {};

// Missing or damaged here: neither the payload nor the accept naming it goes
// out; the peers are asked for it, and once a peer's copy is stored (as a
// payload_data answer is) the retransmitted accept goes out after it.
TEST_P(LinkPayloadUnloadable, IsAskedOfThePeersAndSentOnceStored) {
    const std::vector<uint8_t> bytes = payload_bytes(9, 300'000);
    const Digest hash = store(bytes);
    if (GetParam() == Loss::missing) {
        ASSERT_TRUE(h.node->engine->payloads.remove_file(hash));
    } else {
        const std::string path = h.node->settings.data_dir + "/payloads/" + payload_file_name(hash);
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file.put(char(bytes[1000] ^ 0xff));
    }
    const PaxosMessage accept = write_message(MessageKind::accept, 4, hash, bytes.size());
    dispatch(accept, 1);
    // The marker queued behind the accept comes first: the accept was
    // dropped, and the request was queued once the mutex was free.
    ReceivedFrame marker = next();
    EXPECT_EQ(frame_number(marker), 1u);
    ReceivedFrame request = next();
    EXPECT_EQ(request.kind, FrameKind::payload_request);
    EXPECT_TRUE(request.payload == std::vector<uint8_t>(hash.begin(), hash.end()));

    // The peer's answer, stored as the inbound session stores it.
    EXPECT_EQ(handle_payload_frame(*h.node, 2, payload_data(hash, bytes)), FrameOutcome::handled);
    EXPECT_TRUE(h.node->engine->payloads.verify_file(hash));
    EXPECT_EQ(next().kind, FrameKind::payload_ack);
    dispatch(accept);
    expect_payload_then_accept(accept, hash, bytes);
    std::lock_guard lock(h.node->mutex);
    EXPECT_FALSE(h.node->failed);
}

INSTANTIATE_TEST_SUITE_P(Losses, LinkPayloadUnloadable, ::testing::Values(Loss::missing, Loss::damaged),
                         [](const auto& info) { return info.param == Loss::missing ? "missing" : "damaged"; });

}  // namespace
}  // namespace qv::test
