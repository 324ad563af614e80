/*
 * Exercises rebuild_image_from_journal and reset_local_image, which replay committed journal slots
 * into current.db. The fixture opens the scratch data directory, then the journal and the payload
 * store inside it. It tracks the running chain head and last write slot so that next_write can
 * produce a chain of write values whose payloads are already stored. journal() appends and syncs
 * records, and rebuild() replays them into state_, which starts at configuration 1. Tests compare
 * state_ with history digests recomputed by history_step, and check the image, barrier and journal
 * files in the data directory.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/journal/image_rebuild.h"
#include "engine/journal/journal_recovery.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/hash_chain.h"
#include "engine/store/payload_format.h"
#include "journal_test_support.h"

namespace qv {
namespace {

using testing::commit_record;
using testing::read_file;
using testing::ScratchDir;
using testing::test_database_id;
using testing::write_file;

constexpr uint32_t kPageSize = 4096;

class ImageRebuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = fs().open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
        auto j = open_journal(fs(), data_dir_, test_database_id());
        ASSERT_TRUE(j);
        journal_ = std::move(j->writer);
        auto s = PayloadStore::open(fs(), data_dir_);
        ASSERT_TRUE(s);
        payloads_ = std::move(*s);
        head_ = chain_genesis(test_database_id());
        state_.database_id = test_database_id();
        state_.configuration_id = 1;
    }
    // Releases in reverse of SetUp, closing the directory last, after the journal and store that
    // were opened in it.
    void TearDown() override {
        journal_.reset();
        payloads_ = PayloadStore();
        fs().close(data_dir_);
    }
    static platform::Fs& fs() { return platform::posix_fs(); }

    // The next write of the chain, taking `slot`: page 1 filled with `fill`.
    PaxosValue next_write(uint64_t slot, uint8_t fill) {
        // Each write replaces the single page with kPageSize copies of fill, so the image's bytes
        // name the last applied write.
        std::vector<uint8_t> image(kPageSize, fill);
        PayloadRange range{0, 0, 0, 1, 1};
        PayloadPage page{{1, 1}, image};
        auto payload = encode_payload(kPageSize, test_database_id(), std::span<const PayloadRange>(&range, 1),
                                      std::span<const PayloadPage>(&page, 1));
        auto name = payloads_.store(payload);
        EXPECT_TRUE(name);
        WriteEntry e;
        e.database_id = test_database_id();
        // The fill also marks the batch id, which tests read back as last_write_batch_id[0].
        e.batch_id[0] = fill;
        // base_slot is the previous write's slot, or 0 before the first write; overriding
        // last_write_slot_ between calls breaks this link.
        e.base_slot = last_write_slot_;
        e.payload_length = payload.size();
        e.range_count = 1;
        e.page_count = 1;
        e.base_chain = head_;
        e.payload_digest = *name;
        // result_chain hashes the entry onto the current head and becomes the head the next write
        // builds on.
        e.result_chain = chain_step(head_, e);
        head_ = e.result_chain;
        last_write_slot_ = slot;
        return make_write_value(e);
    }
    // The barrier of a one-page image that holds write `w1` at slot 1.
    static AppliedBarrier barrier_after_first_write(const PaxosValue& w1, uint64_t generation) {
        // Matches what replaying slot 1 would leave: one page, w1's chain head, and a history
        // folded one step from genesis under configuration 1.
        AppliedBarrier b;
        b.database_id = test_database_id();
        b.generation = generation;
        b.applied_slot = 1;
        b.configuration_id = 1;
        b.page_count = 1;
        b.page_size = kPageSize;
        b.last_write_slot = 1;
        b.chain_head = w1.command.write.result_chain;
        b.history_digest = history_step(history_genesis(test_database_id()), test_database_id(), 1, 1, w1);
        return b;
    }
    void journal(const std::vector<PersistRecord>& records) {
        // Synced so the records are on disk before rebuild reads the journal.
        ASSERT_TRUE(journal_->append(records));
        ASSERT_TRUE(journal_->sync());
    }
    Status rebuild(uint64_t last_slot = kReplayWholeJournal) {
        return rebuild_image_from_journal(*journal_, payloads_, data_dir_, state_, last_slot);
    }

    ScratchDir dir_;
    platform::Dir data_dir_;
    std::unique_ptr<JournalWriter> journal_;
    PayloadStore payloads_;
    Digest head_{};
    uint64_t last_write_slot_ = 0;
    AppliedState state_;
};

TEST_F(ImageRebuildTest, CommitsArrivingOutOfOrderAreAppliedInSlotOrder) {
    std::vector<PersistRecord> records;
    std::vector<PaxosValue> values;
    for (uint64_t s = 1; s <= 9; s++) values.push_back(make_noop_value());
    for (uint64_t s = 10; s <= 12; s++) values.push_back(next_write(s, uint8_t(s)));
    // Slots 1-9 are noops in order; the three writes are journaled as 12, 11, 10, so 12 and 11
    // must wait until 10 applies.
    for (uint64_t s = 1; s <= 9; s++) records.push_back(commit_record(s, values[s - 1]));
    for (uint64_t s = 12; s >= 10; s--) records.push_back(commit_record(s, values[s - 1]));
    journal(records);
    // A leftover WAL beside the image; the rebuild is expected to delete it.
    write_file(dir_ / ("current.db-wal"), {1, 2, 3});

    ASSERT_TRUE(rebuild());
    EXPECT_EQ(state_.applied_slot, 12u);
    EXPECT_EQ(state_.last_write_slot, 12u);
    EXPECT_EQ(state_.chain_head, head_);
    EXPECT_EQ(state_.last_write_batch_id[0], 12);
    Digest history = history_genesis(test_database_id());
    // The history folds every slot in slot order, noops included, under configuration 1, whatever
    // the journal order.
    for (uint64_t s = 1; s <= 12; s++) history = history_step(history, test_database_id(), 1, s, values[s - 1]);
    EXPECT_EQ(state_.history_digest, history);
    EXPECT_EQ(state_.history_ring[12].slot, 12u);
    EXPECT_EQ(state_.history_ring[12].digest, history);
    EXPECT_EQ(read_file(dir_ / ("current.db")), std::vector<uint8_t>(kPageSize, 12));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("current.db-wal")));
}

// A rebuild at runtime stops at the core's decided slot, also where the
// commit above it arrived first and waits among the held ones.
TEST_F(ImageRebuildTest, CommitsAboveTheLastSlotAreLeftForTheCore) {
    std::vector<PaxosValue> values;
    for (uint64_t s = 1; s <= 9; s++) values.push_back(make_noop_value());
    for (uint64_t s = 10; s <= 12; s++) values.push_back(next_write(s, uint8_t(s)));
    std::vector<PersistRecord> records;
    // All twelve commits are journaled in descending order, so every slot above the last slot
    // arrives before the slots below it.
    for (uint64_t s = 12; s >= 1; s--) records.push_back(commit_record(s, values[s - 1]));
    journal(records);
    struct Case {
        uint64_t last_slot;
        uint64_t last_write_slot;
    };
    // At last slot 5 no write has applied yet, so last_write_slot stays 0 and the image is not
    // checked; at 10 and 11 the image holds that slot's fill.
    for (const Case c : {Case{5, 0}, Case{10, 10}, Case{11, 11}}) {
        SCOPED_TRACE(c.last_slot);
        // The state is reset for each case, but the journal and image files remain.
        state_ = AppliedState{};
        state_.database_id = test_database_id();
        state_.configuration_id = 1;
        ASSERT_TRUE(rebuild(c.last_slot));
        EXPECT_EQ(state_.applied_slot, c.last_slot);
        EXPECT_EQ(state_.last_write_slot, c.last_write_slot);
        Digest history = history_genesis(test_database_id());
        for (uint64_t s = 1; s <= c.last_slot; s++)
            history = history_step(history, test_database_id(), 1, s, values[s - 1]);
        EXPECT_EQ(state_.history_digest, history);
        if (c.last_write_slot != 0) {
            EXPECT_EQ(read_file(dir_ / "current.db"), std::vector<uint8_t>(kPageSize, uint8_t(c.last_write_slot)));
        }
    }
}

// A stop sign seals and moves the history of the slots after it to the next
// configuration. A commit of a slot past it journaled ahead of its commit is
// the ended configuration's, never applied: the slot's value is the next
// configuration's commit, journaled after the stop sign's, or none yet.
TEST_F(ImageRebuildTest, StopSignSealsAndMovesLaterHistoryToTheNextConfiguration) {
    // A stop sign moving to configuration 2, with member 1 as its only voter.
    StopSign stop;
    stop.next_configuration_id = 2;
    stop.member_count = 1;
    stop.voter_ids[0] = 1;
    const PaxosValue stop_value = make_stop_value(stop);
    const PaxosValue old_value = testing::pair_value(2);
    struct Case {
        const char* what;
        std::vector<PersistRecord> records;
        uint64_t applied;
    };
    const Case cases[] = {
        {"the next configuration's commit after it", {commit_record(1, stop_value), commit_record(2, make_noop_value())},
         2},
        {"the ended configuration's commit ahead of it", {commit_record(2, old_value), commit_record(1, stop_value)}, 1},
        {"both", {commit_record(2, old_value), commit_record(1, stop_value), commit_record(2, make_noop_value())}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A data directory of its own for each case.
        TearDown();
        // TearDown above closes the journal and directory handles before their files are removed
        // here.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) std::filesystem::remove_all(entry);
        state_ = AppliedState{};
        SetUp();
        journal(c.records);
        ASSERT_TRUE(rebuild());
        EXPECT_TRUE(state_.sealed);
        EXPECT_EQ(state_.applied_slot, c.applied);
        // Slot 1 is the stop sign under configuration 1. A slot 2 noop counts only under
        // configuration 2, and the ended configuration's pair value never enters the history.
        Digest h = history_step(history_genesis(test_database_id()), test_database_id(), 1, 1, stop_value);
        if (c.applied == 2) h = history_step(h, test_database_id(), 2, 2, make_noop_value());
        EXPECT_EQ(state_.history_digest, h);
    }
}

TEST_F(ImageRebuildTest, CommitsTooFarAheadAreSkipped) {
    // The first commit lies kWindowSlots + 2 slots out and is journaled before the rest; it is
    // skipped rather than held, so the state ends at 3.
    journal({commit_record(2 + kWindowSlots, make_noop_value()), commit_record(3, make_noop_value()),
             commit_record(1, make_noop_value()), commit_record(2, make_noop_value())});
    ASSERT_TRUE(rebuild());
    EXPECT_EQ(state_.applied_slot, 3u);
}

TEST_F(ImageRebuildTest, WriteThatDoesNotContinueTheChainStops) {
    PaxosValue first = next_write(1, 1);
    last_write_slot_ = 3;  // the next write claims a base slot that was never applied
    PaxosValue second = next_write(2, 2);
    journal({commit_record(1, first), commit_record(2, second)});
    // The second write's base slot 3 does not match the last applied write at slot 1, so replay
    // fails with ChainMismatch after applying only slot 1.
    EXPECT_EQ(rebuild().error(), Error::ChainMismatch);
    EXPECT_EQ(state_.applied_slot, 1u);
}

TEST_F(ImageRebuildTest, MissingPayloadIsPayloadMissing) {
    PaxosValue w = next_write(1, 1);
    ASSERT_TRUE(payloads_.remove_file(w.command.write.payload_digest));
    journal({commit_record(1, w)});
    // Removing the payload file named by the write's digest makes the replay of slot 1 fail.
    EXPECT_EQ(rebuild().error(), Error::PayloadMissing);
}

TEST_F(ImageRebuildTest, AdoptedBarrierSkipsWhatItCovers) {
    PaxosValue w1 = next_write(1, 1), w2 = next_write(2, 2);
    // The payloads below the barrier are gone: only the slots above it may be read.
    ASSERT_TRUE(payloads_.remove_file(w1.command.write.payload_digest));
    journal({commit_record(1, w1), commit_record(2, w2), commit_record(3, make_noop_value())});
    // Generation 3 covers slot 1, and the image already holds w1's page, so replay starts at slot
    // 2 and never needs w1's removed payload.
    ASSERT_TRUE(applied_barrier_write(fs(), journal_->consensus_dir(), barrier_after_first_write(w1, 3)));
    write_file(dir_ / ("current.db"), std::vector<uint8_t>(kPageSize, 1));

    ASSERT_TRUE(rebuild());
    // durable_state_slot reports the adopted barrier's slot, and the image ends with w2's fill.
    EXPECT_EQ(state_.barrier_generation, 3u);
    EXPECT_EQ(state_.durable_state_slot, 1u);
    EXPECT_EQ(state_.applied_slot, 3u);
    EXPECT_EQ(state_.chain_head, head_);
    EXPECT_EQ(read_file(dir_ / ("current.db")), std::vector<uint8_t>(kPageSize, 2));
}

// The payload of the write after the barrier no longer hashes to its name,
// damaged at the byte the parameter counts back from its end (in its page
// image or in its descriptor): the rebuild stops at it and leaves the image
// as the barrier left it.
class DamagedPayloadRebuildTest : public ImageRebuildTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DamagedPayloadRebuildTest, LeavesTheImageUntouched) {
    PaxosValue w1 = next_write(1, 1), w2 = next_write(2, 2);
    journal({commit_record(1, w1), commit_record(2, w2)});
    ASSERT_TRUE(applied_barrier_write(fs(), journal_->consensus_dir(), barrier_after_first_write(w1, 1)));
    const std::vector<uint8_t> image(kPageSize, 1);
    write_file(dir_ / "current.db", image);
    // Payload files live under payloads/ in the data directory, named from their digest.
    std::string path = dir_ / ("payloads/" + payload_file_name(w2.command.write.payload_digest));
    auto bytes = read_file(path);
    bytes[bytes.size() - GetParam()] ^= 1;
    write_file(path, bytes);

    // A damaged payload is reported as PayloadMissing, like an absent one, and slot 2 is not
    // applied, so the image keeps w1's bytes.
    EXPECT_EQ(rebuild().error(), Error::PayloadMissing);
    EXPECT_EQ(state_.applied_slot, 1u);
    EXPECT_EQ(read_file(dir_ / "current.db"), image);
}

// The last byte of the page image; the descriptor's database size.
INSTANTIATE_TEST_SUITE_P(Damage, DamagedPayloadRebuildTest, ::testing::Values(size_t(1), kPageSize + 4));

TEST_F(ImageRebuildTest, ShortImageStartsFromGenesisYetKeepsTheGenerationCounter) {
    PaxosValue w1 = next_write(1, 1);
    journal({commit_record(1, w1)});
    AppliedBarrier b;
    b.database_id = test_database_id();
    b.generation = 6;
    b.applied_slot = 1;
    b.page_count = 4;
    b.page_size = kPageSize;
    ASSERT_TRUE(applied_barrier_write(fs(), journal_->consensus_dir(), b));
    write_file(dir_ / ("current.db"), std::vector<uint8_t>(kPageSize, 9));  // shorter than 4 pages

    ASSERT_TRUE(rebuild());
    EXPECT_EQ(state_.barrier_generation, 6u);
    // The barrier is not adopted: durable_state_slot is 0 and slot 1 is replayed from genesis,
    // while barrier_generation still takes 6 from it.
    EXPECT_EQ(state_.durable_state_slot, 0u);
    EXPECT_EQ(state_.applied_slot, 1u);
    EXPECT_EQ(read_file(dir_ / ("current.db")), std::vector<uint8_t>(kPageSize, 1));
}

TEST_F(ImageRebuildTest, ResetDeletesTheImageAndBothBarriers) {
    journal({commit_record(1, next_write(1, 4))});
    AppliedBarrier b;
    b.database_id = test_database_id();
    b.generation = 1;
    b.applied_slot = 1;
    ASSERT_TRUE(applied_barrier_write(fs(), journal_->consensus_dir(), b));
    // A three-page image of 9s plus a barrier; after the reset only the one-page image of write 1
    // (fill 4) remains, replayed from the journal.
    write_file(dir_ / ("current.db"), std::vector<uint8_t>(3 * kPageSize, 9));
    ASSERT_TRUE(reset_local_image(*journal_, payloads_, data_dir_, state_));
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("consensus/APPLIED.1")));
    EXPECT_EQ(state_.barrier_generation, 0u);
    EXPECT_EQ(read_file(dir_ / ("current.db")), std::vector<uint8_t>(kPageSize, 4));
}

// A journal whose oldest retained slot is 1500.
class TrimmedJournalTest : public ImageRebuildTest {
protected:
    // The trimmed journal lives in its own directory, whose only segment starts at slot 1500; its
    // barriers are written there too.
    void SetUp() override {
        ImageRebuildTest::SetUp();
        std::filesystem::create_directory(dir_ / ("trimmed"));
        auto d = fs().open_dir_path(dir_ / ("trimmed"), false);
        ASSERT_TRUE(d);
        trimmed_ = std::make_unique<JournalWriter>(fs(), *d, test_database_id());
        ASSERT_TRUE(trimmed_->create_segment(1500, Digest{}));
    }
    void TearDown() override {
        trimmed_.reset();
        ImageRebuildTest::TearDown();
    }
    std::unique_ptr<JournalWriter> trimmed_;
};

TEST_F(TrimmedJournalTest, JournalThatNoLongerReachesTheBarrierIsStateUnavailable) {
    struct Case {
        const char* what;
        std::optional<uint64_t> barrier_slot;
        Error error;
    };
    // Replay after a barrier at 1000 needs slot 1001, and with no barrier it needs slot 1; both
    // lie below 1500. A barrier at 1499 continues straight into the journal.
    const Case cases[] = {
        {"barrier at 1000", 1000, Error::StateUnavailable},
        {"no barrier", std::nullopt, Error::StateUnavailable},
        {"barrier right below the journal", 1499, Error::None},
    };
    // An empty image, kept across all cases.
    write_file(dir_ / ("current.db"), {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Generation 1 barriers land in APPLIED.1, so removing it clears the previous case.
        std::filesystem::remove(dir_ / ("trimmed/APPLIED.1"));
        if (c.barrier_slot) {
            AppliedBarrier b;
            b.database_id = test_database_id();
            b.generation = 1;
            b.applied_slot = *c.barrier_slot;
            b.page_size = kPageSize;
            ASSERT_TRUE(applied_barrier_write(fs(), trimmed_->consensus_dir(), b));
        }
        AppliedState st;
        st.database_id = test_database_id();
        Status r = rebuild_image_from_journal(*trimmed_, payloads_, data_dir_, st, kReplayWholeJournal);
        if (c.error == Error::None) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    AppliedState st;
    st.database_id = test_database_id();
    // The reset drops the barrier, so replay must begin at slot 1, which this journal no longer
    // holds.
    EXPECT_EQ(reset_local_image(*trimmed_, payloads_, data_dir_, st).error(), Error::StateUnavailable);
}

}  // namespace
}  // namespace qv
