// A power cut at every step of the journal's, the payload store's and the
// barrier's durable sequences: afterwards the directory opens, and whatever
// was reported durable before the cut is still there.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/journal/image_rebuild.h"
#include "engine/journal/journal_recovery.h"
#include "engine/journal/manifest_format.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/hash_chain.h"
#include "engine/store/payload_format.h"
#include "engine/store/payload_store.h"
#include "journal_test_support.h"
#include "platform/power_cut_fs.h"

namespace qv {
namespace {

using platform::PowerCutFs;
using testing::accept_record;
using testing::commit_record;
using testing::pair_value;
using testing::promise_record;
using testing::ScratchDir;
using testing::test_database_id;

// A data directory under the power-cut double, started as a copy of a
// template tree (all of it durable).
struct Rig {
    explicit Rig(const std::string& from) {
        // An empty `from` starts from an empty scratch directory; otherwise the template tree is
        // copied first, before the power-cut double exists, so the whole copy counts as the
        // durable baseline that a later cut rolls back to.
        if (!from.empty()) std::filesystem::copy(from, dir.path(), std::filesystem::copy_options::recursive);
        fs = std::make_unique<PowerCutFs>(dir.path());
        root = *fs->open_dir_path(dir.path(), false);
    }
    ~Rig() { fs->close(root); }
    // The crash point is absolute, so `step` is added to the operations already counted; each test
    // reads `op_count` just before arming to measure the operation under test from the same base.
    void arm(uint64_t step) { fs->crash_at(fs->op_count() + step); }
    // The root handle is closed before the cut and reopened after it, so callers keep a usable
    // `root` for the next open; anything still holding handles (writer, store) is released by the
    // tests first.
    void cut() {
        fs->close(root);
        ASSERT_TRUE(fs->power_cut());
        root = *fs->open_dir_path(dir.path(), false);
    }
    Result<OpenedJournal> open() { return open_journal(*fs, root, test_database_id()); }

    ScratchDir dir;
    std::unique_ptr<PowerCutFs> fs;
    platform::Dir root;
};

// Runs `attempt(step)` with the cut at every step of the operation and once
// past its end. `attempt` returns how many steps the operation took.
void cut_at_every_step(const std::function<uint64_t(uint64_t)>& attempt) {
    uint64_t steps = attempt(uint64_t(1) << 40);
    ASSERT_GT(steps, 0u);
    // Inclusive bound: with 5 steps the cut lands at 0, 1, 2, 3, 4 and 5, the last being past the
    // operation's end, six runs after the measuring one.
    for (uint64_t i = 0; i <= steps; i++) {
        SCOPED_TRACE("cut at step " + std::to_string(i) + " of " + std::to_string(steps));
        attempt(i);
        // A fatal failure stops the sweep at the first failing step instead of repeating it for
        // every later step.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// The window is a ring indexed by slot modulo `kWindowSlots`; comparing `w.slot` rules out an
// entry left by another slot that maps to the same index.
bool holds_accepted(const AcceptorState& s, uint64_t slot, const PaxosValue& v) {
    const WindowSlot& w = s.window[slot % kWindowSlots];
    return w.slot == slot && w.accepted && paxos_value_equal(w.accepted_value, v);
}

// The cut hits every step of the very first open of an empty directory; its result is discarded,
// and only the open after the cut must succeed.
TEST(JournalPowerCutTest, FirstOpenThatIsCutNeverBlocksTheNext) {
    cut_at_every_step([](uint64_t step) {
        Rig rig("");
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        { (void)rig.open(); }
        uint64_t steps = rig.fs->op_count() - base;
        rig.cut();
        auto j = rig.open();
        EXPECT_TRUE(j) << error_name(j.error());
        return steps;
    });
}

TEST(JournalPowerCutTest, AppendAndSync) {
    ScratchDir tmpl;
    {
        Rig rig("");
        auto j = rig.open();
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->writer->append(std::vector<PersistRecord>{promise_record(1), accept_record(1, pair_value(1))}));
        ASSERT_TRUE(j->writer->sync());
        j->writer.reset();
        std::filesystem::copy(rig.dir.path(), tmpl.path(), std::filesystem::copy_options::recursive);
    }
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig(tmpl.path());
        auto j = rig.open();
        EXPECT_TRUE(j);
        if (!j) return 0;
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        JournalWriter& w = *j->writer;
        // `&&` short-circuits: sync runs only after a successful append, and the second batch only
        // once the first is reported durable.
        bool first = w.append(std::vector<PersistRecord>{promise_record(2), accept_record(2, pair_value(2), 2)}) && w.sync();
        bool second = first && w.append(std::vector<PersistRecord>{commit_record(2, pair_value(2)), accept_record(3, pair_value(3), 2)}) &&
                      w.sync();
        uint64_t steps = rig.fs->op_count() - base;
        // The writer is dropped before the cut so no handle outlives the power loss.
        j->writer.reset();
        rig.cut();

        auto again = rig.open();
        EXPECT_TRUE(again) << error_name(again.error());
        if (!again) return steps;
        const AcceptorState& s = *again->acceptor;
        EXPECT_TRUE(holds_accepted(s, 1, pair_value(1)));
        // Only what a returned sync covered is required; when the cut came first, either outcome
        // for slots 2 and 3 is accepted.
        if (first) {
            EXPECT_TRUE(holds_accepted(s, 2, pair_value(2)));
        }
        if (second) {
            EXPECT_TRUE(holds_accepted(s, 3, pair_value(3)));
            // The commit record for slot 2 travels in the second batch, so its decided flag is
            // checked only once that batch was synced.
            EXPECT_TRUE(s.window[2].decided);
        }
        // The journal goes on where it stopped.
        EXPECT_TRUE(again->writer->append(std::vector<PersistRecord>{promise_record(9)}) && again->writer->sync());
        return steps;
    });
}

// A template journal whose active segment holds exactly 16,384 records.
class FullSegmentPowerCutTest : public ::testing::Test {
protected:
    // Built once for the suite on the real filesystem, not the double, and copied by each test;
    // records go in batches of 256 accepts for slots 1 through `kSegmentRecordLimit`, then one
    // sync.
    static void SetUpTestSuite() {
        tmpl_ = new ScratchDir();
        auto root = platform::posix_fs().open_dir_path(tmpl_->path(), false);
        ASSERT_TRUE(root);
        auto j = open_journal(platform::posix_fs(), *root, test_database_id());
        ASSERT_TRUE(j);
        std::vector<PersistRecord> batch;
        for (uint64_t i = 1; i <= kSegmentRecordLimit; i++) {
            batch.push_back(accept_record(i, pair_value(i)));
            if (batch.size() == 256) {
                ASSERT_TRUE(j->writer->append(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(j->writer->sync());
        j->writer.reset();
        platform::posix_fs().close(*root);
    }
    // `tmpl_` is shared by every test in the suite and owned here; it is deleted once after the
    // last of them.
    static void TearDownTestSuite() {
        delete tmpl_;
        tmpl_ = nullptr;
    }
    static ScratchDir* tmpl_;
};
ScratchDir* FullSegmentPowerCutTest::tmpl_ = nullptr;

TEST_F(FullSegmentPowerCutTest, SealAndManifestRewrite) {
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig(tmpl_->path());
        auto j = rig.open();
        EXPECT_TRUE(j);
        if (!j) return 0;
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        JournalWriter& w = *j->writer;
        // The first slot past the limit, so this append is the one that finds the active segment
        // full; a reported-durable run must end with exactly one sealed segment.
        const uint64_t next = kSegmentRecordLimit + 1;
        bool durable = w.append(std::vector<PersistRecord>{accept_record(next, pair_value(next))}) && w.sync();
        uint64_t steps = rig.fs->op_count() - base;
        j->writer.reset();
        rig.cut();

        auto again = rig.open();
        EXPECT_TRUE(again) << error_name(again.error());
        if (!again) return steps;
        // The last record of the template was durable before arming, so it must survive every cut.
        EXPECT_TRUE(holds_accepted(*again->acceptor, kSegmentRecordLimit, pair_value(kSegmentRecordLimit)));
        if (durable) {
            EXPECT_TRUE(holds_accepted(*again->acceptor, next, pair_value(next)));
            EXPECT_EQ(again->writer->sealed_segments.size(), 1u);
        }
        EXPECT_TRUE(again->writer->append(std::vector<PersistRecord>{promise_record(5)}) && again->writer->sync());
        return steps;
    });
}

TEST_F(FullSegmentPowerCutTest, SealFinishedAtOpen) {
    // The trailer is on disk but MANIFEST does not list the segment yet.
    ScratchDir sealed_tmpl;
    {
        // The seal is run, then its effects are partly undone: the new active segment file is
        // removed and the old MANIFEST written back, leaving a sealed trailer that MANIFEST does
        // not list.
        Rig rig(tmpl_->path());
        auto j = rig.open();
        ASSERT_TRUE(j);
        auto old_manifest = testing::read_file(rig.dir / "consensus/MANIFEST");
        ASSERT_TRUE(j->writer->seal());
        // After the seal, `active_first_slot` names the segment opened to follow the sealed one,
        // whose file is the one removed below.
        uint64_t next = j->writer->active_first_slot;
        j->writer.reset();
        std::filesystem::remove(rig.dir / ("consensus/" + segment_file_name(next)));
        testing::write_file(rig.dir / "consensus/MANIFEST", old_manifest);
        std::filesystem::copy(rig.dir.path(), sealed_tmpl.path(), std::filesystem::copy_options::recursive);
    }
    // Here the cut falls inside open itself, which must finish the seal; whichever step it stops
    // at, the following open must show one sealed segment and resume at sequence
    // `kSegmentRecordLimit + 1`.
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig(sealed_tmpl.path());
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        { (void)rig.open(); }
        uint64_t steps = rig.fs->op_count() - base;
        rig.cut();
        auto again = rig.open();
        EXPECT_TRUE(again) << error_name(again.error());
        if (!again) return steps;
        EXPECT_EQ(again->writer->sealed_segments.size(), 1u);
        EXPECT_EQ(again->writer->next_sequence, kSegmentRecordLimit + 1);
        EXPECT_TRUE(holds_accepted(*again->acceptor, kSegmentRecordLimit, pair_value(kSegmentRecordLimit)));
        return steps;
    });
}

TEST(PayloadPowerCutTest, StoreIsAllOrNothing) {
    std::vector<uint8_t> image(512, 7);
    PayloadRange range{0, 0, 0, 1, 1};
    PayloadPage page{{1, 1}, image};
    auto payload = encode_payload(512, test_database_id(), std::span<const PayloadRange>(&range, 1),
                                  std::span<const PayloadPage>(&page, 1));
    // The payload is stored under its SHA-256 digest, which is also the name used to load it and
    // to derive its file path.
    Digest name = sha256({payload});
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig("");
        auto store = PayloadStore::open(*rig.fs, rig.root);
        EXPECT_TRUE(store);
        if (!store) return 0;
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        bool stored = bool(store->store(payload));
        uint64_t steps = rig.fs->op_count() - base;
        *store = PayloadStore();
        rig.cut();

        auto again = PayloadStore::open(*rig.fs, rig.root);
        EXPECT_TRUE(again) << error_name(again.error());
        if (!again) return steps;
        // The subdirectory is the first two characters of the payload's file name; after
        // reopening, no temporary file may be visible there.
        std::string sub = rig.dir / ("payloads/" + payload_file_name(name).substr(0, 2));
        if (std::filesystem::exists(sub)) {
            for (const auto& e : std::filesystem::directory_iterator(sub)) {
                EXPECT_FALSE(is_temporary_name(e.path().filename().string())) << e.path();
            }
        }
        auto loaded = again->load(name);
        // A reported store must load; an unreported one may load or be absent, but absence must
        // show as `PayloadMissing` rather than any other error.
        if (stored) {
            EXPECT_TRUE(loaded) << error_name(loaded.error());
        } else if (!loaded) {
            EXPECT_EQ(loaded.error(), Error::PayloadMissing);
        }
        // Storing again always succeeds and leaves the payload loadable.
        EXPECT_TRUE(again->store(payload));
        EXPECT_TRUE(again->load(name));
        return steps;
    });
}

// A damaged copy is replaced in one move: at no step of its replacement does
// a power cut leave the name empty, and once the store returns, the good
// copy is what survives.
TEST(PayloadPowerCutTest, DamagedCopyIsReplacedAllOrNothing) {
    std::vector<uint8_t> image(512, 9);
    PayloadRange range{0, 0, 0, 1, 1};
    PayloadPage page{{1, 1}, image};
    auto payload = encode_payload(512, test_database_id(), std::span<const PayloadRange>(&range, 1),
                                  std::span<const PayloadPage>(&page, 1));
    const Digest name = sha256({payload});
    ScratchDir tmpl;
    {
        Rig rig("");
        auto store = PayloadStore::open(*rig.fs, rig.root);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->store(payload));
        *store = PayloadStore();
        std::filesystem::copy(rig.dir.path(), tmpl.path(), std::filesystem::copy_options::recursive);
    }
    // The damaged copy is the payload's first 100 bytes, written over the good file in the
    // template so every run starts from it.
    const std::vector<uint8_t> damaged(payload.begin(), payload.begin() + 100);
    testing::write_file(tmpl / ("payloads/" + payload_file_name(name)), damaged);
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig(tmpl.path());
        auto store = PayloadStore::open(*rig.fs, rig.root);
        EXPECT_TRUE(store);
        if (!store) return 0;
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        bool stored = bool(store->store(payload));
        uint64_t steps = rig.fs->op_count() - base;
        *store = PayloadStore();
        rig.cut();

        const std::vector<uint8_t> left = testing::read_file(rig.dir / ("payloads/" + payload_file_name(name)));
        // After the cut the file holds the full payload, or, only when the store did not return
        // success, the untouched damaged bytes; an empty or partial file fails.
        EXPECT_TRUE(left == payload || (!stored && left == damaged)) << left.size() << " bytes";
        return steps;
    });
}

TEST(TrimPowerCutTest, TrimIsOldOrNewAndNewOnceReportedWritten) {
    auto trim = [](uint64_t decision) {
        TrimState t;
        t.decision_slot = decision;
        t.trim_slot = decision - 5;
        return t;
    };
    auto read_trim = [](Rig& rig) -> std::optional<TrimState> {
        // A missing or undecodable TRIM yields `nullopt`, which fails the test, since a record
        // already existed before the armed write.
        auto t = decode_trim_record(testing::read_file(rig.dir / "consensus/TRIM"));
        if (!t) return std::nullopt;
        return *t;
    };
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig("");
        auto consensus = rig.fs->open_dir_at(rig.root, "consensus", true);
        EXPECT_TRUE(consensus);
        if (!consensus) return 0;
        // The first record, decision slot 10, is written before arming so it is the durable old
        // state.
        EXPECT_TRUE(write_trim_record(*rig.fs, *consensus, trim(10)));
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        bool written = bool(write_trim_record(*rig.fs, *consensus, trim(20)));
        uint64_t steps = rig.fs->op_count() - base;
        rig.fs->close(*consensus);
        rig.cut();
        auto t = read_trim(rig);
        EXPECT_TRUE(t);
        if (!t) return steps;
        // Once the write reported success only 20 is allowed; before that, 10 or 20.
        if (written) {
            EXPECT_EQ(t->decision_slot, 20u);
        } else {
            EXPECT_TRUE(t->decision_slot == 10 || t->decision_slot == 20) << t->decision_slot;
        }
        EXPECT_EQ(t->trim_slot, t->decision_slot - 5);
        return steps;
    });
}

// A rebuild replaces an old image with a new file; once it has returned, a
// power cut must leave the rebuilt image, never the old file or none, since
// the next barrier rests on it.
TEST(RebuildPowerCutTest, RebuiltImageSurvivesAPowerCut) {
    constexpr uint32_t kPageSize = 4096;
    ScratchDir tmpl;
    std::vector<uint8_t> image(kPageSize, 5);
    {
        // The template is built on the real filesystem: one committed write at slot 1 whose
        // payload holds a single 4096-byte page of value 5.
        auto root = platform::posix_fs().open_dir_path(tmpl.path(), false);
        ASSERT_TRUE(root);
        auto j = open_journal(platform::posix_fs(), *root, test_database_id());
        ASSERT_TRUE(j);
        auto store = PayloadStore::open(platform::posix_fs(), *root);
        ASSERT_TRUE(store);
        PayloadRange range{0, 0, 0, 1, 1};
        PayloadPage page{{1, 1}, image};
        auto payload = encode_payload(kPageSize, test_database_id(), std::span<const PayloadRange>(&range, 1),
                                      std::span<const PayloadPage>(&page, 1));
        auto name = store->store(payload);
        ASSERT_TRUE(name);
        WriteEntry e;
        e.database_id = test_database_id();
        e.payload_length = payload.size();
        e.range_count = 1;
        e.page_count = 1;
        e.base_chain = chain_genesis(test_database_id());
        e.payload_digest = *name;
        // The result chain is computed last because `chain_step` reads the entry whose other
        // fields are set above.
        e.result_chain = chain_step(e.base_chain, e);
        ASSERT_TRUE(j->writer->append(std::vector<PersistRecord>{commit_record(1, make_write_value(e))}));
        ASSERT_TRUE(j->writer->sync());
        j->writer.reset();
        *store = PayloadStore();
        platform::posix_fs().close(*root);
        // An image the journal does not describe, left by an earlier life.
        testing::write_file(tmpl / "current.db", std::vector<uint8_t>(3 * kPageSize, 0xee));
    }
    Rig rig(tmpl.path());
    auto j = rig.open();
    ASSERT_TRUE(j) << error_name(j.error());
    auto store = PayloadStore::open(*rig.fs, rig.root);
    ASSERT_TRUE(store);
    AppliedState state;
    state.database_id = test_database_id();
    state.configuration_id = 1;
    // Replays the whole journal into `current.db`; the one committed write must advance the
    // applied slot to 1.
    ASSERT_TRUE(rebuild_image_from_journal(*j->writer, *store, rig.root, state, kReplayWholeJournal));
    ASSERT_EQ(state.applied_slot, 1u);
    j->writer.reset();
    *store = PayloadStore();
    // No step is armed: the cut comes after the rebuild returned, and the file must then equal the
    // one-page image exactly.
    rig.cut();
    EXPECT_TRUE(testing::read_file(rig.dir / "current.db") == image);
}

// Bytes of the payload files present under payloads/<2 hex>/ (temporary
// files aside).
uint64_t payload_bytes_on_disk(const std::string& payloads) {
    // Walks two levels, payload subdirectories then their files, counting only non-temporary
    // files.
    uint64_t total = 0;
    for (const auto& sub : std::filesystem::directory_iterator(payloads)) {
        for (const auto& f : std::filesystem::directory_iterator(sub.path())) {
            if (!is_temporary_name(f.path().filename().string())) total += f.file_size();
        }
    }
    return total;
}

// A store that fails at any one file operation leaves the byte count equal to
// what the files present hold, so a storage ceiling never drifts.
TEST(PayloadFailureTest, ByteCountMatchesTheFilesAfterAFailureAtEveryStep) {
    std::vector<uint8_t> image(512, 3);
    PayloadRange range{0, 0, 0, 1, 1};
    PayloadPage page{{1, 1}, image};
    auto payload = encode_payload(512, test_database_id(), std::span<const PayloadRange>(&range, 1),
                                  std::span<const PayloadPage>(&page, 1));
    for (uint64_t step = 0;; step++) {
        SCOPED_TRACE("failure at step " + std::to_string(step));
        Rig rig("");
        auto store = PayloadStore::open(*rig.fs, rig.root);
        ASSERT_TRUE(store);
        uint64_t base = rig.fs->op_count();
        // An injected write error at one operation, not a power cut, so the store sees a failure
        // and must keep its byte count consistent.
        rig.fs->fail_at(base + step, Error::WriteFailed);
        bool stored = bool(store->store(payload));
        EXPECT_EQ(store->retained_bytes(), payload_bytes_on_disk(rig.dir / "payloads"));
        // Stops once a run succeeds without reaching the failure point: with a 6-operation store,
        // steps 0 to 5 each fail one operation and step 6 is never hit.
        if (stored && rig.fs->op_count() - base <= step) break;  // no step left to fail
    }
}

TEST(BarrierPowerCutTest, PreviousBarrierSurvivesAnInterruptedWrite) {
    auto barrier = [](uint64_t generation) {
        AppliedBarrier b;
        b.database_id = test_database_id();
        b.generation = generation;
        b.applied_slot = generation * 10;
        return b;
    };
    cut_at_every_step([&](uint64_t step) -> uint64_t {
        Rig rig("");
        auto consensus = rig.fs->open_dir_at(rig.root, "consensus", true);
        EXPECT_TRUE(consensus);
        if (!consensus) return 0;
        // Generation 1 is written before arming and is the barrier that must survive any
        // interrupted write of generation 2.
        EXPECT_TRUE(applied_barrier_write(*rig.fs, *consensus, barrier(1)));
        uint64_t base = rig.fs->op_count();
        rig.arm(step);
        bool written = bool(applied_barrier_write(*rig.fs, *consensus, barrier(2)));
        uint64_t steps = rig.fs->op_count() - base;
        rig.fs->close(*consensus);
        rig.cut();

        consensus = rig.fs->open_dir_at(rig.root, "consensus", false);
        EXPECT_TRUE(consensus);
        if (!consensus) return steps;
        auto loaded = applied_barrier_load(*rig.fs, *consensus, test_database_id());
        rig.fs->close(*consensus);
        EXPECT_TRUE(loaded);
        if (!loaded) return steps;
        // Once the write returned, generation 2 is required; before that this line accepts either,
        // and the next one limits it to 1 or 2.
        EXPECT_EQ(loaded->generation, written ? 2u : loaded->generation);
        EXPECT_TRUE(loaded->generation == 1 || loaded->generation == 2);
        EXPECT_EQ(loaded->applied_slot, loaded->generation * 10);
        return steps;
    });
}

}  // namespace
}  // namespace qv
