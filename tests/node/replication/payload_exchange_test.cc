// Payload exchange on a peer session: a message is parked until its payload
// is stored and never reaches the core before it; stored payloads are
// acknowledged; requests are answered from the store; acknowledgements
// release the frames parked on a link. Also the parked map's own rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/consensus/message_format.h"
#include "node/runtime/parked_messages.h"
#include "node/replication/payload_exchange.h"
#include "node/replication/payload_writer.h"
#include "node/inbound/peer_frames.h"
#include "node/replication/peer_session_consensus.h"
#include "node/replication/peer_session_format.h"
#include "engine/store/data_dir.h"
#include "engine/store/payload_format.h"
#include "engine/store/payload_store.h"
#include "platform/power_cut_fs.h"
#include "tests/engine/counting_fs.h"
#include "tests/node/support/session_test_support.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

constexpr Ballot kBallot2{1, 2, 2};

class PayloadExchange : public SessionFixture {
protected:
    void SetUp() override {
        open_node();
        bytes.assign(300, 0x33);
        hash = sha256({bytes});
    }
    void open_node() {
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
    }
    FrameOutcome accept(uint64_t slot, const Digest& payload) {
        PaxosMessage m = message(MessageKind::accept, 2, 1);
        m.ballot = kBallot2;
        m.slot = slot;
        m.value = write_value(payload);
        return handle_consensus_frame(*node, 2, consensus_payload(configuration_id(), m));
    }
    bool accepted(uint64_t slot) {
        std::lock_guard lock(node->mutex);
        const WindowSlot& w = node->engine->core->window[slot % kWindowSlots];
        return w.slot == slot && w.accepted;
    }
    size_t parked_messages(const Digest& h) {
        std::lock_guard lock(node->mutex);
        auto it = node->parked.find(h);
        return it == node->parked.end() ? 0 : it->second.messages.size();
    }
    std::vector<uint8_t> data_frame() {
        std::vector<uint8_t> payload(hash.begin(), hash.end());
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        return payload;
    }
    // The accepted answers queued for the proposer, node 2.
    std::vector<uint64_t> answered_slots() {
        std::vector<uint64_t> slots;
        for (const ReceivedFrame& f : take_frames(2))
            if (auto d = decode_consensus_frame(f.payload); d && d->message.kind == MessageKind::accepted)
                slots.push_back(d->message.slot);
        return slots;
    }
    bool stored(const Digest& h) {
        std::lock_guard lock(node->mutex);
        return node->engine->payloads.verify_file(h).has_value();
    }
    std::vector<uint8_t> bytes;
    Digest hash{};
    // Outlives the node that runs on it: the fixture closes the node first.
    std::unique_ptr<platform::PowerCutFs> cut;
};

// The core sees no accept before its payload; both parked accepts are fed
// in arrival order once it comes, from whichever member sends it.
TEST_F(PayloadExchange, MessagesWaitForTheirPayload) {
    EXPECT_EQ(accept(1, hash), handled);
    EXPECT_EQ(accept(2, hash), handled);
    EXPECT_FALSE(accepted(1));
    EXPECT_FALSE(accepted(2));
    EXPECT_EQ(parked_messages(hash), 2u);
    auto requests = take_frames(2);
    ASSERT_EQ(kinds(requests), (std::vector<FrameKind>{FrameKind::payload_request, FrameKind::payload_request}));
    EXPECT_EQ(requests[0].payload, std::vector<uint8_t>(hash.begin(), hash.end()));

    EXPECT_EQ(handle_payload_frame(*node, 3, data_frame()), handled);
    EXPECT_TRUE(stored(hash));
    EXPECT_TRUE(accepted(1));
    EXPECT_TRUE(accepted(2));
    EXPECT_EQ(parked_messages(hash), 0u);
    auto acks = take_frames(3);
    ASSERT_EQ(kinds(acks), std::vector<FrameKind>{FrameKind::payload_ack});
    EXPECT_EQ(acks[0].payload, std::vector<uint8_t>(hash.begin(), hash.end()));
    // The accepted answers go to the proposer, in slot order.
    EXPECT_EQ(answered_slots(), (std::vector<uint64_t>{1, 2}));

    // With the payload held, the next accept goes straight in.
    EXPECT_EQ(accept(3, hash), handled);
    EXPECT_TRUE(accepted(3));
    EXPECT_FALSE(failed());
}

// A message parked under one configuration never reaches the core of the
// next.
TEST_F(PayloadExchange, ParkedMessageOfAnOlderConfigurationIsDropped) {
    EXPECT_EQ(accept(1, hash), handled);
    EXPECT_EQ(parked_messages(hash), 1u);
    {
        std::lock_guard lock(node->mutex);
        node->engine->configuration_id++;
    }
    EXPECT_EQ(handle_payload_frame(*node, 2, data_frame()), handled);
    EXPECT_TRUE(stored(hash));
    EXPECT_FALSE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 0u);
    EXPECT_FALSE(failed());
}

TEST_F(PayloadExchange, PayloadThatIsNotWhatItsNameSaysEndsTheSession) {
    std::vector<uint8_t> short_frame(31, 0);
    EXPECT_EQ(handle_payload_frame(*node, 2, short_frame), end);
    std::vector<uint8_t> wrong = data_frame();
    wrong.back() ^= 1;
    EXPECT_EQ(handle_payload_frame(*node, 2, wrong), end);
    EXPECT_FALSE(stored(hash));
    // Larger than any write: the sender's fault, the node goes on.
    std::vector<uint8_t> huge(kPayloadHashBytes + kPayloadMaxBytes + 1, 0);
    const Digest huge_hash = sha256({std::span<const uint8_t>(huge).subspan(kPayloadHashBytes)});
    std::copy(huge_hash.begin(), huge_hash.end(), huge.begin());
    EXPECT_EQ(handle_payload_frame(*node, 2, huge), end);
    EXPECT_FALSE(failed());
    EXPECT_TRUE(take_frames(2).empty());
    // An empty payload under its own name is stored and acknowledged.
    const Digest empty = sha256({std::span<const uint8_t>()});
    EXPECT_EQ(handle_payload_frame(*node, 2, std::vector<uint8_t>(empty.begin(), empty.end())), handled);
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::payload_ack});
}

// A payload that is not what its name says, handed to a session's writer:
// the message parked for it asks the sender again, and the session ends at
// its next payload frame.
TEST_F(PayloadExchange, WriterRefusesAPayloadThatIsNotWhatItsNameSays) {
    PeerSession session;
    session.peer_id = 2;
    EXPECT_EQ(accept(1, hash), handled);
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::payload_request});
    std::vector<uint8_t> wrong = data_frame();
    wrong.back() ^= 1;
    ReceivedFrame bad{FrameKind::payload_data, wrong};
    EXPECT_EQ(dispatch_peer_frame(*node, session, bad), handled);
    session.payload_writer->wait_idle();
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::payload_request});
    EXPECT_FALSE(accepted(1));
    EXPECT_FALSE(stored(hash));
    ReceivedFrame good{FrameKind::payload_data, data_frame()};
    EXPECT_EQ(dispatch_peer_frame(*node, session, good), end);
    EXPECT_FALSE(failed());
}

TEST_F(PayloadExchange, RequestsAreAnsweredFromTheStoreOnly) {
    const std::vector<uint8_t> wanted(hash.begin(), hash.end());
    EXPECT_EQ(handle_payload_request(*node, 2, wanted), ignored);
    EXPECT_TRUE(take_frames(2).empty());
    {
        std::lock_guard lock(node->mutex);
        ASSERT_TRUE(node->engine->payloads.store(bytes).has_value());
    }
    EXPECT_EQ(handle_payload_request(*node, 2, std::span(wanted).first(31)), ignored);
    EXPECT_EQ(handle_payload_request(*node, 7, wanted), ignored);  // no link to node 7
    EXPECT_EQ(handle_payload_request(*node, 2, wanted), handled);
    auto frames = take_frames(2);
    ASSERT_EQ(kinds(frames), std::vector<FrameKind>{FrameKind::payload_data});
    EXPECT_EQ(frames[0].payload, data_frame());
}

TEST_F(PayloadExchange, AcknowledgementReleasesTheFramesParkedForIt) {
    Digest other = hash;
    other[0] ^= 1;
    auto l = link(2);
    auto frame_numbered = [](uint8_t n) { return *encode_frame(FrameKind::trim_anchor, {std::span(&n, 1)}); };
    ASSERT_TRUE(link_send_after_payload(*l, hash, frame_numbered(1)));
    ASSERT_TRUE(link_send_after_payload(*l, other, frame_numbered(2)));
    ASSERT_TRUE(link_send_after_payload(*l, hash, frame_numbered(3)));
    EXPECT_TRUE(take_frames(2).empty());

    const std::vector<uint8_t> ack(hash.begin(), hash.end());
    EXPECT_EQ(handle_payload_ack(*node, 2, std::span(ack).first(31)), ignored);
    EXPECT_EQ(handle_payload_ack(*node, 2, ack), handled);
    auto released = take_frames(2);
    ASSERT_EQ(released.size(), 2u);
    EXPECT_EQ(released[0].payload, std::vector<uint8_t>{1});
    EXPECT_EQ(released[1].payload, std::vector<uint8_t>{3});
    EXPECT_TRUE(link_has_payload(*l, hash));
    // Again: nothing more moves; the other payload's frame stays parked.
    EXPECT_EQ(handle_payload_ack(*node, 2, ack), handled);
    EXPECT_TRUE(take_frames(2).empty());
    std::lock_guard lock(l->mutex);
    ASSERT_EQ(l->parked.size(), 1u);
    EXPECT_EQ(l->parked[0].payload_hash, other);
}


// Bytes of the payload files under payloads/ (temporary files aside); fails
// the test on a temporary file, which a reopened store must have removed.
uint64_t payload_bytes_on_disk(const std::filesystem::path& payloads) {
    uint64_t total = 0;
    for (const auto& sub : std::filesystem::directory_iterator(payloads))
        for (const auto& f : std::filesystem::directory_iterator(sub.path())) {
            EXPECT_FALSE(is_temporary_name(f.path().filename().string())) << f.path();
            total += f.file_size();
        }
    return total;
}

// A power cut at every file operation of a payload's receipt, from its
// store to the persisting of the accept parked for it: a payload the node
// acknowledged, or named in an accept it answered or holds after the cut,
// is durable; the node reopens cleanly and takes the payload sent again.
TEST_F(PayloadExchange, PowerCutAtEveryStepOfAReceiptLosesNothingPromised) {
    close();
    bool completed = false;
    for (uint64_t step = 0; !completed; step++) {
        SCOPED_TRACE("cut at step " + std::to_string(step));
        ASSERT_LT(step, 100u) << "the receipt never completed";
        const std::string root = make_temp_dir();
        cut = std::make_unique<platform::PowerCutFs>(root);
        fs = cut.get();
        config.settings.data_dir = root + "/data";
        open_node();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(accept(1, hash), handled);
        take_frames(2);
        cut->crash_at(cut->op_count() + step);
        // A store cut short fails the node: it is not asserted handled.
        handle_payload_frame(*node, 3, data_frame());
        const bool acknowledged = kinds(take_frames(3)) == std::vector<FrameKind>{FrameKind::payload_ack};
        const bool answered = answered_slots() == std::vector<uint64_t>{1};
        completed = answered && !failed();
        close();
        ASSERT_TRUE(cut->power_cut());

        open_node();
        ASSERT_FALSE(HasFatalFailure()) << "the node did not reopen";
        const bool held = stored(hash);
        if (acknowledged || answered || accepted(1)) {
            EXPECT_TRUE(held);
        }
        {
            std::lock_guard lock(node->mutex);
            EXPECT_EQ(node->engine->payloads.retained_bytes(),
                      payload_bytes_on_disk(config.settings.data_dir + "/" + std::string(data_dir_name::kPayloads)));
        }
        EXPECT_EQ(handle_payload_frame(*node, 3, data_frame()), handled);
        EXPECT_TRUE(stored(hash));
        EXPECT_FALSE(failed());
        close();
        fs = nullptr;
        std::filesystem::remove_all(root);
    }
}

// Holds the first sync of one kind that the file layer sees until released,
// so a test can act while a payload store waits on the disk.
class SyncGate {
public:
    void install(CountingFs& fs, CountingFs::SyncKind kind) {
        fs.on_sync = [this, kind](const CountingFs::SyncEvent& e) {
            std::unique_lock lock(mutex_);
            if (e.kind != kind || used_) return;
            used_ = true;
            held_ = true;
            cond_.notify_all();
            cond_.wait(lock, [&] { return released_; });
        };
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return cond_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cond_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool used_ = false, held_ = false, released_ = false;
};

// Runs `step` on a thread of its own and tells whether it ended within the
// deadline; a step that did not is unblocked by `unblock`, then joined.
bool ends_in_time(const std::function<void()>& step, const std::function<void()>& unblock) {
    std::mutex m;
    std::condition_variable cond;
    bool done = false;
    std::thread t([&] {
        step();
        std::lock_guard lock(m);
        done = true;
        cond.notify_all();
    });
    bool in_time = false;
    {
        std::unique_lock lock(m);
        in_time = cond.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    if (!in_time) unblock();
    t.join();
    return in_time;
}

// A payload's store blocked on the disk, at its file's sync or at its
// folder's (the file already in place under its name).
class PayloadStoreOnTheDisk : public PayloadExchange, public ::testing::WithParamInterface<CountingFs::SyncKind> {
protected:
    void SetUp() override {
        fs = &counting;
        PayloadExchange::SetUp();
        gate.install(counting, GetParam());
    }
    void TearDown() override {
        gate.release();
        if (storing.joinable()) storing.join();
        PayloadExchange::TearDown();
    }
    void start_store() {
        storing = std::thread([this] { stored_outcome = handle_payload_frame(*node, 3, data_frame()); });
        ASSERT_TRUE(gate.wait_held());
    }
    CountingFs counting;
    SyncGate gate;
    std::thread storing;
    FrameOutcome stored_outcome = ignored;
};

// The node mutex is free while the disk works; a message naming the payload
// meanwhile waits parked, since the payload is not durable until the store
// returns, and is persisted only then, with the acknowledgement.
TEST_P(PayloadStoreOnTheDisk, NodeGoesOnAndTheMessageWaitsUntilThePayloadIsDurable) {
    start_store();
    ASSERT_TRUE(ends_in_time([&] { EXPECT_EQ(accept(1, hash), handled); }, [&] { gate.release(); }))
        << "the store held the node mutex";
    // Only now may the store go on: everything above ran while it waited.
    EXPECT_FALSE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 1u);
    EXPECT_EQ(kinds(take_frames(3)), std::vector<FrameKind>{});
    EXPECT_EQ(kinds(take_frames(2)), std::vector<FrameKind>{FrameKind::payload_request});
    gate.release();
    storing.join();
    EXPECT_EQ(stored_outcome, handled);
    EXPECT_TRUE(stored(hash));
    EXPECT_TRUE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 0u);
    EXPECT_EQ(kinds(take_frames(3)), std::vector<FrameKind>{FrameKind::payload_ack});
    EXPECT_FALSE(failed());
}

// Reclamation may remove a payload that no persisted message names yet
// while its store runs without the mutex. Removed before the move, it is
// simply stored; removed after (the store then succeeds with the file gone),
// nothing is acknowledged or fed, and the payload is asked for again.
TEST_P(PayloadStoreOnTheDisk, PayloadRemovedMeanwhileIsNeverAcknowledged) {
    const bool moved = GetParam() == CountingFs::SyncKind::Dir;
    EXPECT_EQ(accept(1, hash), handled);
    take_frames(2);
    start_store();
    {
        std::lock_guard lock(node->mutex);
        Status removed = node->engine->payloads.remove_file(hash);
        EXPECT_EQ(removed.has_value(), moved);
    }
    gate.release();
    storing.join();
    EXPECT_EQ(stored_outcome, handled);
    EXPECT_EQ(stored(hash), !moved);
    EXPECT_EQ(accepted(1), !moved);
    EXPECT_EQ(kinds(take_frames(3)), std::vector<FrameKind>{moved ? FrameKind::payload_request : FrameKind::payload_ack});
    EXPECT_EQ(parked_messages(hash), moved ? 1u : 0u);
    EXPECT_FALSE(failed());
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(node->engine->payloads.retained_bytes(), moved ? 0u : bytes.size());
    }
    if (!moved) return;
    // Sent again, it is stored and the parked message goes in.
    EXPECT_EQ(handle_payload_frame(*node, 3, data_frame()), handled);
    EXPECT_TRUE(accepted(1));
    EXPECT_EQ(kinds(take_frames(3)), std::vector<FrameKind>{FrameKind::payload_ack});
}

// Through a session: the payload goes to the session's writer, and the
// session takes the next frames while the store waits on the disk. An
// accept naming the payload meanwhile waits parked, without asking the
// sender again for what is on its way to the disk, and goes in once the
// payload is durable.
TEST_P(PayloadStoreOnTheDisk, SessionReadsOnWhileItsWriterStores) {
    PeerSession session;
    session.peer_id = 2;
    ReceivedFrame payload{FrameKind::payload_data, data_frame()};
    PaxosMessage m = message(MessageKind::accept, 2, 1);
    m.ballot = kBallot2;
    m.slot = 1;
    m.value = write_value(hash);
    ReceivedFrame accept_frame{FrameKind::consensus_message, consensus_payload(configuration_id(), m)};
    auto dispatch = [&](ReceivedFrame& frame) {
        return [&] { EXPECT_EQ(dispatch_peer_frame(*node, session, frame), handled); };
    };
    ASSERT_TRUE(ends_in_time(dispatch(payload), [&] { gate.release(); })) << "the session stored the payload in line";
    ASSERT_TRUE(gate.wait_held());
    ASSERT_TRUE(ends_in_time(dispatch(accept_frame), [&] { gate.release(); })) << "the session waited for the store";
    EXPECT_FALSE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 1u);
    EXPECT_TRUE(take_frames(2).empty()) << "asked for a payload on its way to the disk";
    gate.release();
    session.payload_writer->wait_idle();
    EXPECT_TRUE(stored(hash));
    EXPECT_TRUE(accepted(1));
    EXPECT_EQ(parked_messages(hash), 0u);
    // The sender is the proposer: the acknowledgement, then the answer.
    auto frames = take_frames(2);
    ASSERT_EQ(kinds(frames), (std::vector<FrameKind>{FrameKind::payload_ack, FrameKind::consensus_message}));
    auto answer = decode_consensus_frame(frames[1].payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.kind, MessageKind::accepted);
    EXPECT_EQ(answer->message.slot, 1u);
    EXPECT_FALSE(failed());
}

INSTANTIATE_TEST_SUITE_P(AtEachSync, PayloadStoreOnTheDisk,
                         ::testing::Values(CountingFs::SyncKind::File, CountingFs::SyncKind::Dir),
                         [](const auto& info) { return info.param == CountingFs::SyncKind::File ? "File" : "Folder"; });

Digest numbered_hash(uint32_t n) {
    Digest d{};
    d[0] = uint8_t(n);
    d[1] = uint8_t(n >> 8);
    return d;
}

PaxosMessage slot_message(uint64_t slot) {
    PaxosMessage m;
    m.kind = MessageKind::accept;
    m.slot = slot;
    return m;
}

TEST(ParkedMessagesConfiguration, NewerConfigurationReplacesOlderMessages) {
    ParkedMessages parked;
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(1), 2);
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(2), 2);
    park_message_for_payload(parked, 2, numbered_hash(0), slot_message(3), 3);
    ASSERT_EQ(parked.at(numbered_hash(0)).messages.size(), 1u);
    EXPECT_EQ(parked.at(numbered_hash(0)).messages[0].slot, 3u);
    EXPECT_EQ(parked.at(numbered_hash(0)).configuration_id, 2u);
    // An older one than the entry's is not parked at all.
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(4), 2);
    EXPECT_EQ(parked.at(numbered_hash(0)).messages.size(), 1u);
    EXPECT_EQ(parked.at(numbered_hash(0)).latest_sender, 3u);
}

TEST(ParkedMessagesConfiguration, TakenOnlyUnderTheConfigurationTheyArrivedIn) {
    ParkedMessages parked;
    park_message_for_payload(parked, 1, numbered_hash(0), slot_message(1), 2);
    park_message_for_payload(parked, 1, numbered_hash(1), slot_message(2), 2);
    EXPECT_TRUE(take_parked_messages(parked, numbered_hash(0), 2).empty());
    EXPECT_FALSE(parked.contains(numbered_hash(0)));
    auto taken = take_parked_messages(parked, numbered_hash(1), 1);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].slot, 2u);
    EXPECT_TRUE(take_parked_messages(parked, numbered_hash(1), 1).empty());
}

TEST(ParkedMessagesConfiguration, OlderEntriesMakeRoomWhenTheMapIsFull) {
    ParkedMessages parked;
    for (uint32_t h = 0; h < kParkedHashLimit; h++) park_message_for_payload(parked, 1, numbered_hash(h), slot_message(h), 2);
    park_message_for_payload(parked, 1, numbered_hash(100), slot_message(100), 2);
    EXPECT_FALSE(parked.contains(numbered_hash(100)));
    park_message_for_payload(parked, 2, numbered_hash(100), slot_message(100), 2);
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_TRUE(parked.contains(numbered_hash(100)));
    clear_parked_messages(parked);
    EXPECT_TRUE(parked.empty());
}

// One member naming payloads that never come fills the map; another's
// messages still park, an entry of the first making room, until the two
// hold as many.
TEST(ParkedMessagesConfiguration, OneSenderCannotKeepAnothersMessagesOut) {
    ParkedMessages parked;
    for (uint32_t h = 0; h < kParkedHashLimit; h++) park_message_for_payload(parked, 1, numbered_hash(h), slot_message(h), 2);
    auto held_by = [&](uint32_t sender) {
        return std::count_if(parked.begin(), parked.end(),
                             [&](const auto& item) { return item.second.latest_sender == sender; });
    };
    for (uint32_t h = 0; h < kParkedHashLimit; h++)
        park_message_for_payload(parked, 1, numbered_hash(1000 + h), slot_message(h), 3);
    EXPECT_EQ(parked.size(), kParkedHashLimit);
    EXPECT_EQ(held_by(3), ptrdiff_t(kParkedHashLimit / 2));
    EXPECT_EQ(held_by(2), ptrdiff_t(kParkedHashLimit / 2));
    // The first sender gets no room back from an equal share.
    park_message_for_payload(parked, 1, numbered_hash(5000), slot_message(1), 2);
    EXPECT_FALSE(parked.contains(numbered_hash(5000)));
}

}  // namespace
}  // namespace qv::test
