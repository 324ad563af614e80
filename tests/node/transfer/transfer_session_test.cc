// The transfer, anchor, registry and trim-anchor frames as a peer session
// hands them to their handlers, on a node among three voters whose links
// keep what they are given: a whole transfer from offer to install, the
// rules each frame is held to, the history probe and its quorum.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "engine/sql/read_query_engine.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "tests/transfer/transfer_pin_support.h"
#include "node/transfer/anchor_probe.h"
#include "node/runtime/node_runtime.h"
#include "node/membership/registry_exchange.h"
#include "node/pump/node_pump.h"
#include "node/replication/peer_session_consensus.h"
#include "node/transfer/transfer_frame_format.h"
#include "node/transfer/transfer_receiver.h"
#include "node/transfer/transfer_sender.h"
#include "engine/consensus/message_format.h"
#include "engine/store/data_dir.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/parking_fs.h"
#include "tests/node/support/session_test_support.h"
#include "tests/platform/child_process.h"
#include "platform/failpoint.h"
#include "util/le.h"

namespace qv::test {
namespace {

using enum FrameOutcome;

std::vector<uint8_t> anchor_payload(uint64_t probe_id, uint64_t slot, const Digest& digest) {
    std::vector<uint8_t> out(kAnchorQueryBytes);
    put_u64(out.data(), probe_id);
    put_u64(out.data() + 8, slot);
    std::copy(digest.begin(), digest.end(), out.begin() + 16);
    return out;
}

std::vector<uint8_t> chunk_payload(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(8 + n, 0x5a);
    put_u64(out.data(), offset);
    return out;
}

std::string shell_integrity(const std::string& path) {
    std::string command = "sqlite3 '" + path + "/current.db' 'pragma integrity_check' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<no shell>";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ::pclose(pipe);
    return out;
}

class TransferSessionTest : public SessionFixture {
protected:
    void SetUp() override {
        open(1, NodeRole::DataVoter, {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        session.peer_id = 2;
    }
    void TearDown() override {
        if (node) release_transfer_receive_state(*node, session);
        SessionFixture::TearDown();
    }

    // The offer from member 2, confirmed by member 3 once its query arrives.
    FrameOutcome offer(const TransferOffer& o, bool confirm = true) { return offer_on(session, o, confirm ? 3 : 0); }

    // The offer from `on`'s member, confirmed by member `confirmer` unless 0.
    FrameOutcome offer_on(PeerSession& on, const TransferOffer& o, uint32_t confirmer) {
        std::atomic<bool> done{false};
        FrameOutcome outcome = ignored;
        std::thread receiver([&] {
            outcome = receive_transfer_offer(*node, on, encode_transfer_offer(o));
            done = true;
        });
        if (confirmer != 0) {
            std::vector<uint8_t> query;
            wait_until([&] {
                for (const ReceivedFrame& f : take_frames(confirmer))
                    if (f.kind == FrameKind::anchor_query) query = f.payload;
                return !query.empty() || done.load();
            });
            if (!query.empty()) {
                EXPECT_EQ(handle_anchor_confirm(*node, confirmer, query), handled);
            }
        }
        receiver.join();
        return outcome;
    }

    TransferOffer fake_offer(uint64_t image_size) {
        TransferOffer o;
        o.configuration_id = configuration_id();
        o.applied_slot = 100;
        o.image_size = image_size;
        o.page_size = kEnginePageSize;
        return o;
    }

    InstallationState install_state() {
        std::lock_guard lock(node->mutex);
        return node->install_state;
    }

    // A group of one of the node's database, far ahead: one table, one row.
    void open_sender(const TempDir& dir, EnginePtr& sender) {
        EngineOptions o = standalone_options(dir / "sender");
        o.has_database_id = true;
        o.database_id = node->engine->database_id;
        sender = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(write_sql(*sender, "create table t(x)"));
        ASSERT_TRUE(write_sql(*sender, "insert into t values (42)"));
    }

    // The sender's whole image, pinned and read back as one chunk frame's
    // body (its offset, 0, then the bytes), and the pin's offer.
    void chunk_of_whole_image(Engine& sender, TransferOffer& offered, std::vector<uint8_t>& chunk) {
        auto pin = pin_whole_image(sender);
        ASSERT_TRUE(pin) << error_name(pin.error());
        offered = pin->offer;
        chunk.assign(8 + offered.image_size, 0);
        ASSERT_TRUE(read_transfer_pin(*sender.fs, *pin, 0, std::span<uint8_t>(chunk).subspan(8)));
        release_transfer_pin(*sender.fs, sender.data_dir.root(), *pin);
    }

    PeerSession session;
};

TEST_F(TransferSessionTest, WholeTransferInstallsTheSendersImage) {
    // The sender: a group of one of the same database, far ahead.
    TempDir dir;
    EnginePtr sender;
    ASSERT_NO_FATAL_FAILURE(open_sender(dir, sender));
    auto pin = pin_whole_image(*sender);
    ASSERT_TRUE(pin) << error_name(pin.error());
    std::vector<uint8_t> image(pin->offer.image_size);
    ASSERT_TRUE(read_transfer_pin(*sender->fs, *pin, 0, image));

    ASSERT_EQ(offer(pin->offer), handled);
    EXPECT_EQ(install_state(), InstallationState::transferring);
    std::vector<uint8_t> chunk(8 + image.size());
    put_u64(chunk.data(), 0);
    std::copy(image.begin(), image.end(), chunk.begin() + 8);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk), handled);
    (void)take_frames(2);
    ASSERT_EQ(install_transfer_image(*node, session, {}), handled);

    EXPECT_EQ(install_state(), InstallationState::installed);
    {
        std::lock_guard lock(node->mutex);
        const Engine& e = *node->engine;
        EXPECT_FALSE(node->failed);
        EXPECT_EQ(e.applied.applied_slot, pin->offer.applied_slot);
        EXPECT_EQ(e.applied.history_digest, pin->offer.history_digest);
        EXPECT_EQ(e.applied.chain_head, pin->offer.chain_head);
        EXPECT_EQ(e.core->decided_slot, pin->offer.applied_slot);
    }
    // It learns what follows from the member that sent the image.
    std::vector<FrameKind> sent = kinds(take_frames(2));
    EXPECT_NE(std::find(sent.begin(), sent.end(), FrameKind::consensus_message), sent.end());
    release_transfer_pin(*sender->fs, sender->data_dir.root(), *pin);
}

// A client's read runs on the receiver when its transfer ends. The end's
// handler neither waits for the read nor installs: it holds new reads back
// and leaves the install waiting in the node. An offer of the same image,
// or an older one, leaves the checked image where it is; a newer one takes
// its file: the waiting install is dropped and reads go on. The newer
// transfer waits the same way, and the first pump after the read installs
// it, lets reads go and asks the sender for what follows.
TEST_F(TransferSessionTest, AnInstallWaitsForARunningReadWithoutTheNodeMutex) {
    TempDir dir;
    EnginePtr sender;
    ASSERT_NO_FATAL_FAILURE(open_sender(dir, sender));
    TransferOffer offered;
    std::vector<uint8_t> chunk;
    ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, offered, chunk));
    ASSERT_TRUE(write_sql(*sender, "insert into t values (43)"));
    TransferOffer newer;
    std::vector<uint8_t> newer_chunk;
    ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, newer, newer_chunk));
    ASSERT_GT(newer.applied_slot, offered.applied_slot);
    HeldRead read;
    {
        std::lock_guard lock(node->mutex);
        ASSERT_TRUE(start_held_read(*node, read));
    }
    LastSqlError error;
    struct Seen {
        bool due = false;
        bool held = false;
        uint64_t applied = 0;
        InstallationState state = InstallationState::none;
    };
    auto seen = [&] {
        std::lock_guard lock(node->mutex);
        return Seen{node->install_due.has_value(), node->engine->sql.read_pool.holding(ReadHold::install),
                    node->engine->applied.applied_slot, node->install_state};
    };
    // Sent whole, then ended; false when the end's handler still waited
    // after a time no busy machine reaches (the read is let go then).
    auto transfer = [&](const TransferOffer& o, const std::vector<uint8_t>& bytes) -> bool {
        if (offer(o) != handled || receive_transfer_chunk(*node, session, bytes) != handled) return false;
        (void)take_frames(2);
        std::future<FrameOutcome> ended =
            std::async(std::launch::async, [&] { return install_transfer_image(*node, session, {}); });
        const bool in_time = ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!in_time) read.end();
        EXPECT_EQ(ended.get(), handled);
        return in_time;
    };
    auto still_waits = [&] {
        Seen waiting = seen();
        EXPECT_TRUE(waiting.due);
        EXPECT_TRUE(waiting.held);
        EXPECT_EQ(waiting.applied, 0u);
        EXPECT_EQ(waiting.state, InstallationState::verifying);
    };

    ASSERT_TRUE(transfer(offered, chunk)) << "the install waited for the read";
    still_waits();
    {
        std::lock_guard lock(node->mutex);
        node_pump(*node);
        ReadConnection refused;
        EXPECT_EQ(begin_pooled_read(*node->engine, refused, error).error(), Error::WriteInFlight);
    }
    still_waits();
    EXPECT_EQ(offer(offered), ignored);
    still_waits();

    ASSERT_EQ(offer(newer), handled);
    Seen dropped = seen();
    EXPECT_FALSE(dropped.due);
    EXPECT_FALSE(dropped.held);
    EXPECT_EQ(dropped.applied, 0u);
    release_transfer_receive_state(*node, session);

    ASSERT_TRUE(transfer(newer, newer_chunk)) << "the install waited for the read";
    still_waits();
    EXPECT_EQ(offer(offered), ignored);
    still_waits();
    read.end();
    {
        std::lock_guard lock(node->mutex);
        node_pump(*node);
    }
    Seen installed = seen();
    EXPECT_FALSE(installed.due);
    EXPECT_FALSE(installed.held);
    EXPECT_EQ(installed.applied, newer.applied_slot);
    EXPECT_EQ(installed.state, InstallationState::installed);
    EXPECT_FALSE(failed());
    std::vector<FrameKind> sent = kinds(take_frames(2));
    EXPECT_NE(std::find(sent.begin(), sent.end(), FrameKind::consensus_message), sent.end());
    std::lock_guard lock(node->mutex);
    ReadConnection after;
    ASSERT_TRUE(begin_pooled_read(*node->engine, after, error)) << error.message();
    auto table = run_read_query(after, error, heap_memory(), "select x from t order by x", {}, {});
    ASSERT_TRUE(table) << error.message();
    ASSERT_EQ(table->row_count, 2u);
    EXPECT_EQ(table->rows[1].cells[0].payload.integer, 43);
}

// A write executing or an image job (a follower's checkpoint, a large
// write's pages) that starts while the install waits for a read, or before
// it is first tried, makes it wait longer, new reads held back meanwhile:
// the same staged image installs once they end, without a new transfer.
TEST_F(TransferSessionTest, AnInstallWaitsForAWriteOrAnImageJobStartedMeanwhile) {
    for (const InstallBusyCase& c : kInstallBusyCases) {
        SCOPED_TRACE(c.name);
        // A node of its own, in a folder of its own, for each case.
        release_transfer_receive_state(*node, session);
        close();
        config.settings.data_dir.clear();
        ASSERT_NO_FATAL_FAILURE(SetUp());
        TempDir dir;
        EnginePtr sender;
        ASSERT_NO_FATAL_FAILURE(open_sender(dir, sender));
        TransferOffer offered;
        std::vector<uint8_t> chunk;
        ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, offered, chunk));
        Engine& engine = *node->engine;
        ReadPool& pool = engine.sql.read_pool;
        HeldRead read;
        auto pump = [&] {
            std::lock_guard lock(node->mutex);
            node_pump(*node);
        };
        auto waits = [&](bool held) {
            std::lock_guard lock(node->mutex);
            EXPECT_TRUE(node->install_due.has_value());
            EXPECT_EQ(pool.holding(ReadHold::install), held);
            EXPECT_EQ(engine.applied.applied_slot, 0u);
            EXPECT_EQ(node->install_state, InstallationState::verifying);
        };
        {
            std::lock_guard lock(node->mutex);
            if (c.read_first) {
                ASSERT_TRUE(start_held_read(*node, read));
            } else {
                c.busy(engine, true);
            }
        }
        ASSERT_EQ(offer(offered), handled);
        ASSERT_EQ(receive_transfer_chunk(*node, session, chunk), handled);
        (void)take_frames(2);
        ASSERT_EQ(install_transfer_image(*node, session, {}), handled);
        waits(true);
        if (c.read_first) {
            {
                std::lock_guard lock(node->mutex);
                c.busy(engine, true);
            }
            read.end();
            pump();
            waits(true);
        }
        pump();
        waits(true);
        {
            std::lock_guard lock(node->mutex);
            c.busy(engine, false);
        }
        pump();
        std::lock_guard lock(node->mutex);
        EXPECT_FALSE(node->install_due.has_value());
        EXPECT_FALSE(pool.holding());
        EXPECT_EQ(engine.applied.applied_slot, offered.applied_slot);
        EXPECT_EQ(node->install_state, InstallationState::installed);
        EXPECT_FALSE(node->engine->failed);
    }
}

// Parks the first read of the staged image once armed: the check of a
// received image, hashing it, waits there until released.
class StagedReadParkingFs final : public ParkingFs {
public:
    Result<platform::File> open_at(platform::Dir dir, std::string_view name,
                                   const platform::OpenFlags& flags) override {
        auto file = inner_.open_at(dir, name, flags);
        if (file && name == data_dir_name::kTransferInstall && !flags.write) staged_read_fd_ = file->fd;
        return file;
    }
    Result<size_t> pread(platform::File f, uint64_t offset, std::span<uint8_t> out) override {
        if (f.fd == staged_read_fd_) park_here();
        return inner_.pread(f, offset, out);
    }

private:
    std::atomic<int> staged_read_fd_{-1};
};

// The receiver's engine on a file layer that parks the check of a staged
// image; a sender's image of the same database to offer.
class ParkedCheckTest : public TransferSessionTest {
protected:
    void SetUp() override {
        fs = &parking;
        TransferSessionTest::SetUp();
        EnginePtr sender;
        ASSERT_NO_FATAL_FAILURE(open_sender(dir, sender));
        ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, offered, chunk));
    }
    void TearDown() override {
        parking.release();
        if (node) release_transfer_receive_state(*node, second);
        TransferSessionTest::TearDown();
    }

    // Whether a heartbeat of member 3 is answered while the check is parked
    // (with a deadline), and what the node showed then.
    struct Answer {
        bool answered = false;
        InstallationState state = InstallationState::none;
        uint64_t applied = 0;
    };
    Answer heartbeat_answered(uint64_t decided_slot) {
        PaxosMessage hb = message(MessageKind::heartbeat, 3, 1);
        hb.ballot = Ballot{1, 3, 3};
        hb.decided_slot = decided_slot;
        const std::vector<uint8_t> payload = consensus_payload(configuration, hb);
        std::atomic<bool> done{false};
        Answer seen;
        std::thread beat([&] {
            const bool handled_frame = handle_consensus_frame(*node, 3, payload) == handled;
            std::lock_guard lock(node->mutex);
            seen = {handled_frame, node->install_state, node->engine->applied.applied_slot};
            done = true;
        });
        const bool in_time = wait_until([&] { return done.load(); });
        // Released here when the node did not answer in time, so the
        // thread can end.
        if (!in_time) parking.release();
        beat.join();
        seen.answered = seen.answered && in_time;
        return seen;
    }

    StagedReadParkingFs parking;
    TempDir dir;
    TransferOffer offered;
    std::vector<uint8_t> chunk;  // the whole image at offset 0
    uint64_t configuration = 0;
    PeerSession second;  // member 3's
};

// The check reads the whole image: the node answers meanwhile, and the
// install completes once the check is done.
TEST_F(ParkedCheckTest, TheNodeAnswersWhileTheImageIsChecked) {
    configuration = configuration_id();
    ASSERT_EQ(offer(offered), handled);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk), handled);
    parking.arm();
    FrameOutcome installed = ignored;
    std::thread installing([&] { installed = install_transfer_image(*node, session, {}); });
    const bool parked = parking.wait_parked(10'000);
    const Answer during = parked ? heartbeat_answered(7) : Answer{};
    parking.release();
    installing.join();
    ASSERT_TRUE(parked);
    EXPECT_TRUE(during.answered) << "the node mutex was held through the check";
    EXPECT_EQ(during.state, InstallationState::verifying);
    EXPECT_EQ(during.applied, 0u);

    EXPECT_EQ(installed, handled);
    EXPECT_EQ(install_state(), InstallationState::installed);
    std::lock_guard lock(node->mutex);
    EXPECT_FALSE(node->failed);
    EXPECT_EQ(node->engine->applied.applied_slot, offered.applied_slot);
    EXPECT_EQ(node->engine->applied.history_digest, offered.history_digest);
}

// Another member's offer replaces the staged file while the first image is
// checked: the first is refused, whatever its check found, and the file
// that now stands (only part of an image yet) is not installed; the second
// transfer installs.
TEST_F(ParkedCheckTest, AStagedFileReplacedWhileCheckedIsNotInstalled) {
    configuration = configuration_id();
    second.peer_id = 3;
    ASSERT_EQ(offer(offered), handled);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk), handled);
    (void)take_frames(2);  // the first offer's query
    parking.arm();
    FrameOutcome first_end = ignored;
    std::thread installing([&] { first_end = install_transfer_image(*node, session, {}); });
    const bool parked = parking.wait_parked(10'000);
    std::atomic<bool> offered_meanwhile{false};
    FrameOutcome second_offer = ignored;
    std::thread offering([&] {
        second_offer = offer_on(second, offered, 2);
        offered_meanwhile = parked;
    });
    const bool in_time = wait_until([&] { return offered_meanwhile.load(); });
    parking.release();
    offering.join();
    installing.join();
    ASSERT_TRUE(parked);
    EXPECT_TRUE(in_time) << "the second offer waited for the check";
    ASSERT_EQ(second_offer, handled);

    EXPECT_EQ(first_end, handled);
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(node->install_state, InstallationState::failed);
        EXPECT_EQ(node->install_error, Error::StaleTransfer) << error_name(node->install_error);
        EXPECT_EQ(node->engine->applied.applied_slot, 0u);
        EXPECT_FALSE(node->failed);
    }
    ASSERT_EQ(receive_transfer_chunk(*node, second, chunk), handled);
    ASSERT_EQ(install_transfer_image(*node, second, {}), handled);
    EXPECT_EQ(install_state(), InstallationState::installed);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->engine->applied.applied_slot, offered.applied_slot);
    EXPECT_EQ(node->engine->applied.chain_head, offered.chain_head);
}

TEST_F(TransferSessionTest, OfferRules) {
    TransferOffer wrong_page = fake_offer(1 << 20);
    wrong_page.page_size = 8192;
    TransferOffer other_configuration = fake_offer(1 << 20);
    other_configuration.configuration_id = 9;
    TransferOffer too_large = fake_offer(node->settings.max_transfer_bytes + kEnginePageSize);
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        FrameOutcome outcome;
    };
    std::vector<uint8_t> short_offer = encode_transfer_offer(fake_offer(4096));
    short_offer.pop_back();
    std::vector<uint8_t> zero_page = encode_transfer_offer(fake_offer(4096));
    std::fill(zero_page.begin() + 88, zero_page.begin() + 92, 0);
    const Case cases[] = {
        {"179 bytes", short_offer, end},
        {"page size 0", zero_page, end},
        {"another page size", encode_transfer_offer(wrong_page), end},
        {"another configuration", encode_transfer_offer(other_configuration), ignored},
        {"above the largest transfer", encode_transfer_offer(too_large), end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(receive_transfer_offer(*node, session, c.payload), c.outcome);
        EXPECT_FALSE(session.transfer);
        EXPECT_EQ(install_state(), InstallationState::none);
    }
}

TEST_F(TransferSessionTest, OfferWithoutQuorumEndsTheSession) {
    EXPECT_EQ(offer(fake_offer(4096), false), end);
    EXPECT_FALSE(session.transfer);
    std::lock_guard lock(node->probe_lock);
    EXPECT_EQ(node->active_probe, nullptr);
}

TEST_F(TransferSessionTest, ChunkRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint64_t, size_t>> chunks;  // the last one decides
        FrameOutcome outcome;
    };
    const size_t mib = kMaxTransferChunk;
    const Case cases[] = {
        {"one whole MiB at 0", {{0, mib}}, handled},
        {"one byte over a MiB", {{0, mib + 1}}, end},
        {"a wrong offset", {{4096, 4096}}, end},
        {"a gap", {{0, 4096}, {8192, 4096}}, end},
        {"past the offered size", {{0, mib}, {mib, mib + 1}}, end},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(offer(fake_offer(2 * mib)), handled);
        FrameOutcome last = ignored;
        for (auto [offset, n] : c.chunks) last = receive_transfer_chunk(*node, session, chunk_payload(offset, n));
        EXPECT_EQ(last, c.outcome);
    }
    // The end of the stream: early, or with a payload.
    ASSERT_EQ(offer(fake_offer(2 * mib)), handled);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk_payload(0, mib)), handled);
    const uint8_t junk[1] = {0};
    EXPECT_EQ(install_transfer_image(*node, session, junk), end);
    EXPECT_EQ(install_transfer_image(*node, session, {}), end);
    // Without an accepted offer a chunk or an end is ignored.
    EXPECT_EQ(receive_transfer_chunk(*node, session, chunk_payload(0, 16)), ignored);
    EXPECT_EQ(install_transfer_image(*node, session, {}), ignored);
}

TEST_F(TransferSessionTest, DigestMismatchFailsTheInstallAndKeepsTheImage) {
    TransferOffer o = fake_offer(4096);
    ASSERT_EQ(offer(o), handled);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk_payload(0, 4096)), handled);
    EXPECT_EQ(install_transfer_image(*node, session, {}), handled);
    std::lock_guard lock(node->mutex);
    EXPECT_EQ(node->install_state, InstallationState::failed);
    EXPECT_EQ(node->install_error, Error::TransferDigestMismatch);
    EXPECT_EQ(node->engine->applied.applied_slot, 0u);
    EXPECT_FALSE(node->failed);
}

TEST_F(TransferSessionTest, AnchorQueriesAreAnsweredFromTheWholeWindow) {
    Digest ring{}, anchor{}, other{};
    ring[0] = 1;
    anchor[0] = 2;
    other[0] = 3;
    {
        std::lock_guard lock(node->mutex);
        AppliedState& a = node->engine->applied;
        a.history_ring[1500 % kHistoryRingSize] = {1500, ring};
        a.durable_state_slot = 7;
        a.anchor_history_digest = anchor;
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        bool answered;
    };
    const Case cases[] = {
        {"a slot 1,400 back in the ring", anchor_payload(5, 1500, ring), true},
        {"another digest", anchor_payload(5, 1500, other), false},
        {"the durable-state slot", anchor_payload(6, 7, anchor), true},
        {"a slot nobody keeps", anchor_payload(7, 1501, ring), false},
        {"probe id 0", anchor_payload(0, 1500, ring), false},
        {"slot 0", anchor_payload(5, 0, ring), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        (void)handle_anchor_query(*node, 2, c.payload);
        std::vector<ReceivedFrame> frames = take_frames(2);
        if (c.answered) {
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].kind, FrameKind::anchor_confirm);
            EXPECT_EQ(frames[0].payload, c.payload);
        } else {
            EXPECT_TRUE(frames.empty());
        }
    }
}

TEST_F(TransferSessionTest, ConfirmationsCountEachVoterOnce) {
    Digest d{};
    d[0] = 9;
    HistoryProbe probe;
    probe.probe_id = 4;
    probe.slot = 10;
    probe.digest = d;
    probe.voter_count = 3;
    probe.voters = {1, 2, 3};
    probe.quorum = 2;
    {
        std::lock_guard lock(node->probe_lock);
        node->active_probe = &probe;
    }
    Digest other = d;
    other[1] = 1;
    EXPECT_EQ(handle_anchor_confirm(*node, 2, anchor_payload(4, 10, d)), handled);
    EXPECT_EQ(handle_anchor_confirm(*node, 2, anchor_payload(4, 10, d)), ignored);      // twice
    EXPECT_EQ(handle_anchor_confirm(*node, 9, anchor_payload(4, 10, d)), ignored);      // not a voter
    EXPECT_EQ(handle_anchor_confirm(*node, 3, anchor_payload(5, 10, d)), ignored);      // another probe
    EXPECT_EQ(handle_anchor_confirm(*node, 3, anchor_payload(4, 10, other)), ignored);  // another digest
    std::lock_guard lock(node->probe_lock);
    EXPECT_EQ(probe.confirmed_count, 1);
    node->active_probe = nullptr;
}

TEST_F(TransferSessionTest, RegistryRequestsAndTrimAnchors) {
    auto request = [](uint64_t id) {
        std::vector<uint8_t> p(8);
        put_u64(p.data(), id);
        return p;
    };
    // No file for the configuration: no answer.
    EXPECT_EQ(serve_registry_request(*node, 2, request(1)), ignored);
    EXPECT_TRUE(take_frames(2).empty());
    std::vector<RegistryMember> members;
    for (uint32_t id : {1u, 2u, 3u})
        members.push_back(*parse_member_endpoint(id, NodeRole::DataVoter, "127.0.0.1:" + std::to_string(7000 + id)));
    auto built = registry_build(node->engine->database_id, 1, members);
    ASSERT_TRUE(built);
    const Registry& r = *built;
    ASSERT_TRUE(write_registry_blob(*node->engine->fs, node->engine->data_dir.root(), r));
    EXPECT_EQ(serve_registry_request(*node, 2, request(1)), handled);
    std::vector<ReceivedFrame> frames = take_frames(2);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, FrameKind::registry_blob);
    auto blob = decode_registry_blob_frame(frames[0].payload);
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::vector<uint8_t>(blob->blob.begin(), blob->blob.end()), encode_registry_blob(r));
    // A blob while the node waits for nothing is ignored.
    EXPECT_EQ(install_fetched_registry(*node, 2, frames[0].payload), ignored);

    // A voter's trim anchor is kept; a report naming a later configuration is not.
    TrimAnchorReport report;
    report.configuration_id = 1;
    report.checkpoint_slot = 5;
    report.applied_slot = 6;
    EXPECT_EQ(handle_trim_anchor(*node, 2, encode_trim_anchor_report(report)), handled);
    report.configuration_id = 2;
    (void)handle_trim_anchor(*node, 3, encode_trim_anchor_report(report));
    std::lock_guard lock(node->mutex);
    ASSERT_NE(find_trim_anchor_report(node->trim_reports, 2, 1), nullptr);
    EXPECT_EQ(find_trim_anchor_report(node->trim_reports, 2, 1)->checkpoint_slot, 5u);
    EXPECT_EQ(find_trim_anchor_report(node->trim_reports, 3, 2), nullptr);
}

TEST_F(TransferSessionTest, SenderDeclinesWhatTheJournalStillCovers) {
    std::lock_guard lock(node->mutex);
    // A fresh journal still holds slot 1: even a requester at slot 0 of
    // configuration 1 is served by range recovery.
    EXPECT_FALSE(transfer_wanted(*node, 0));
    EXPECT_FALSE(transfer_wanted(*node, 5));
    node->engine->configuration_id = 2;
    EXPECT_TRUE(transfer_wanted(*node, 0));
    node->engine->configuration_id = 1;
}

// A member that installed an image never journaled the commits the image
// brought: its journal still begins at slot 1, yet a range asked of it
// below the image's slot never comes. A requester behind the image gets a
// transfer, not a refusal that sends it back to ranges nobody answers.
TEST_F(TransferSessionTest, SenderServesAnImageForSlotsItsInstallNeverJournaled) {
    TempDir dir;
    EnginePtr sender;
    ASSERT_NO_FATAL_FAILURE(open_sender(dir, sender));
    TransferOffer offered;
    std::vector<uint8_t> chunk;
    ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, offered, chunk));
    ASSERT_GT(offered.applied_slot, 1u);
    ASSERT_EQ(offer(offered), handled);
    ASSERT_EQ(receive_transfer_chunk(*node, session, chunk), handled);
    ASSERT_EQ(install_transfer_image(*node, session, {}), handled);
    ASSERT_EQ(install_state(), InstallationState::installed);

    std::lock_guard lock(node->mutex);
    const Engine& e = *node->engine;
    ASSERT_EQ(e.applied.applied_slot, offered.applied_slot);
    EXPECT_EQ(e.journal->first_retained_slot(), 1u);
    for (uint64_t behind : {uint64_t(0), uint64_t(1), offered.applied_slot - 1})
        EXPECT_TRUE(transfer_wanted(*node, behind)) << "requester at slot " << behind;
    // One that applied as far as the image has nothing to gain from it.
    EXPECT_FALSE(transfer_wanted(*node, offered.applied_slot));
}

// A member's transfer request waits at the write gate that a client write
// holds, while the write may wait for that member's votes: the frames that
// follow the request on its connection are taken meanwhile, a second
// request is declined, and the pin takes its turn once the write hands the
// gate on. The stop ends a worker still waiting at the gate.
TEST_F(TransferSessionTest, MemberFramesFlowWhileItsTransferWaitsAtTheGate) {
    auto hold_gate = [&] {
        std::lock_guard lock(node->mutex);
        node->client_waits.gate.held = true;
        node->engine->write_executing = true;
    };
    {
        std::lock_guard lock(node->mutex);
        // A requester with nothing is served in a later configuration.
        node->engine->configuration_id = 2;
        node->transport_config_id = 2;
        node->transport.configuration_id = 2;
        // The pin's files are made before it queues: an empty image file
        // lets it get that far.
        std::ofstream(node->engine->sql.database_path, std::ios::binary);
    }
    hold_gate();
    auto member = connect_member(2);
    ASSERT_TRUE(member);
    // A transfer request, then a heartbeat of a ballot of round `round`
    // (from a member that decided nothing, as it asked).
    auto ask_then_beat = [&](uint64_t round) {
        uint8_t request[8];
        put_u64(request, 0);
        PaxosMessage hb = message(MessageKind::heartbeat, 2, 1);
        hb.ballot = Ballot{round, 2, 2};
        return write_frame(member->writer(), FrameKind::transfer_request, request) &&
               write_frame(member->writer(), FrameKind::consensus_message, consensus_payload(2, hb)) &&
               member->writer().flush();
    };
    auto waiting_with_round = [&](uint64_t round) {
        return wait_until([&] {
            std::lock_guard lock(node->mutex);
            return node->engine->core->highest_round_seen == round && node->transfer_serving == 2 &&
                   node->client_waits.gate.head != nullptr;
        });
    };
    ASSERT_TRUE(ask_then_beat(7));
    ASSERT_TRUE(waiting_with_round(7)) << "the heartbeat waited behind the transfer request";
    ASSERT_TRUE(ask_then_beat(8));
    ASSERT_TRUE(waiting_with_round(8));
    {
        std::lock_guard lock(node->mutex);
        EXPECT_EQ(node->client_waits.gate.head->next, nullptr) << "the second request queued a second pin";
        node->engine->write_executing = false;
        release_write_gate(*node);
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(node->mutex);
        return node->transfer_serving == 0;
    }));
    {
        // The worker took its turn at the gate and let it go (with nothing
        // applied here the pin itself finds no image to offer).
        std::lock_guard lock(node->mutex);
        EXPECT_FALSE(node->client_waits.gate.held);
        EXPECT_EQ(node->client_waits.gate.head, nullptr);
        EXPECT_FALSE(node->engine->transfer_pin_active);
    }

    hold_gate();
    ASSERT_TRUE(ask_then_beat(9));
    ASSERT_TRUE(waiting_with_round(9));
    // The fixture's stop ends the worker.
}

// A member killed at each install failpoint restarts either on the whole new
// image or on its old state, from which it asks again; the stock sqlite3
// shell finds its current.db intact either way.
TEST_F(TransferSessionTest, CrashAtEveryInstallFailpoint) {
    TempDir dir;
    struct Case {
        std::string_view failpoint;
        bool installed;
    };
    const Case cases[] = {
        {platform::failpoint::kBeforeTransferInstall, false},
        {platform::failpoint::kAfterTransferInstall, true},
        {platform::failpoint::kAfterTransferAnchor, true},
        {platform::failpoint::kAfterTransferResume, true},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failpoint));
        if (round++ > 0) {
            config.settings.data_dir.clear();  // each round on a fresh member
            open(1, NodeRole::DataVoter,
                 {{1, NodeRole::DataVoter}, {2, NodeRole::DataVoter}, {3, NodeRole::DataVoter}});
        }
        EngineOptions o = standalone_options(dir / ("sender" + std::to_string(round)));
        o.has_database_id = true;
        o.database_id = node->engine->database_id;
        EnginePtr sender = open_engine(platform::posix_fs(), o);
        ASSERT_TRUE(sender);
        ASSERT_TRUE(write_sql(*sender, "create table t(x)"));
        TransferOffer offered;
        std::vector<uint8_t> chunk;
        ASSERT_NO_FATAL_FAILURE(chunk_of_whole_image(*sender, offered, chunk));

        ChildOutcome child = run_child([&] {
            if (offer(offered) != handled) ::_exit(10);
            if (receive_transfer_chunk(*node, session, chunk) != handled) ::_exit(11);
            platform::arm_failpoint(c.failpoint);
            (void)install_transfer_image(*node, session, {});
            ::_exit(12);
        });
        ASSERT_EQ(child.exit_code, platform::kFailpointExitCode) << child.err;
        const std::string path = node->settings.data_dir;
        EngineOptions restart;
        restart.directory = path;
        restart.node_id = 1;
        restart.voter_ids = {1, 2, 3};
        restart.role = NodeRole::DataVoter;
        close();
        {
            EnginePtr e = open_engine(platform::posix_fs(), restart);
            ASSERT_TRUE(e);
            if (c.installed) {
                EXPECT_EQ(e->applied.applied_slot, offered.applied_slot);
                EXPECT_EQ(e->applied.history_digest, offered.history_digest);
                EXPECT_EQ(e->applied.chain_head, offered.chain_head);
            } else {
                EXPECT_EQ(e->applied.applied_slot, 0u);
            }
        }
        EXPECT_EQ(shell_integrity(path), "ok\n");
    }
}

}  // namespace
}  // namespace qv::test
