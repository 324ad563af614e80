/*
 * Tests how opening a journal directory rebuilds acceptor and writer state from the MANIFEST and
 * the segment files. Open cuts torn tails and missing or partial segment headers back to a clean
 * state, but refuses damage, read errors, sequence gaps, conflicting records, stray names and trim
 * files that disagree with the journal. Most tests write a journal through the fixture's open(),
 * let it go out of scope, alter files with std::filesystem, then open again and check the state or
 * the error. UnreadableTailFs injects read failures into the POSIX layer. SealedJournalTest and
 * SegmentedJournalTest build journals that span sealed segments, and the latter bounds the bytes
 * JournalIterator reads through a CountingFs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_recovery.h"
#include "engine/journal/manifest_format.h"
#include "engine/store/durable_file.h"
#include "journal_test_support.h"
#include "tests/engine/counting_fs.h"
#include "util/le.h"

namespace qv {
namespace {

using testing::accept_record;
using testing::commit_record;
using testing::pair_value;
using testing::promise_record;
using testing::read_file;
using testing::reopened_with;
using testing::ScratchDir;
using testing::test_database_id;
using testing::write_file;

// Path, relative to the scratch directory, of the segment whose stem is 1. It is the active
// segment in most tests and the sealed one in SealedJournalTest.
constexpr const char* kFirstSegment = "consensus/0000000000000001.qvj";

class JournalRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every open() in the fixture and its subclasses passes this handle, so it must succeed
        // before any test body runs.
        auto d = fs().open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
    }
    void TearDown() override { fs().close(data_dir_); }
    static platform::Fs& fs() { return platform::posix_fs(); }

    // Each call opens the journal again from disk. Tests reopen by letting the previous
    // OpenedJournal leave scope first.
    Result<OpenedJournal> open() { return open_journal(fs(), data_dir_, test_database_id()); }

    // A fresh journal holding `records`, synced and closed.
    void make_journal(const std::vector<PersistRecord>& records) {
        auto j = open();
        ASSERT_TRUE(j) << error_name(j.error());
        ASSERT_TRUE(j->writer->append(records));
        ASSERT_TRUE(j->writer->sync());
    }
    // Reads the whole file, appends `tail` and rewrites it, leaving the journal's own bytes in
    // front untouched.
    void append_bytes(const std::string& rel, const std::vector<uint8_t>& tail) {
        auto bytes = read_file(dir_ / (rel));
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        write_file(dir_ / (rel), bytes);
    }

    ScratchDir dir_;
    platform::Dir data_dir_;
};

// One promise, one accept and one commit of slot 1, so they take sequences 1 to 3.
std::vector<PersistRecord> three_records() {
    return {promise_record(1), accept_record(1, pair_value(10)), commit_record(1, pair_value(10))};
}

// Replay must rebuild the window slot, the promised ballot and the writer's counters: the three
// records leave next_sequence at 4.
TEST_F(JournalRecoveryTest, ReopenReplaysIntoTheAcceptorState) {
    make_journal(three_records());
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    EXPECT_FALSE(j->fresh);
    const WindowSlot& w = j->acceptor->window[1];
    EXPECT_EQ(w.slot, 1u);
    EXPECT_TRUE(w.accepted);
    EXPECT_TRUE(w.decided);
    EXPECT_TRUE(paxos_value_equal(w.decided_value, pair_value(10)));
    EXPECT_EQ(j->acceptor->promised, (Ballot{1, 0, 1}));
    EXPECT_EQ(j->writer->next_sequence, 4u);
    EXPECT_EQ(j->writer->highest_journaled_slot, 1u);
    EXPECT_EQ(j->writer->active.record_count, 3u);
}

// The summary fields written into MANIFEST must outlive the segments, and a leftover with a
// 16-hex-digit stem and no .qvj extension is deleted on open.
TEST_F(JournalRecoveryTest, ManifestSummaryCarriesOverAndLeftoversGo) {
    {
        auto j = open();
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->writer->append(three_records()));
        ASSERT_TRUE(j->writer->sync());
        // A ballot journaled in a segment since reclaimed survives in MANIFEST.
        j->writer->highest_ballot = {7, 0, 3};
        j->writer->highest_decided_slot = 1;
        ASSERT_TRUE(j->writer->write_manifest());
    }
    // A stem of hex digits with no extension, in the same form as the temporary-file leftover in
    // FolderWithOnlyTemporaryFilesCountsAsAbsent.
    write_file(dir_ / "consensus/00000000deadbeef", {1});
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    EXPECT_EQ(j->acceptor->promised, (Ballot{7, 0, 3}));
    EXPECT_EQ(j->writer->highest_ballot, (Ballot{7, 0, 3}));
    EXPECT_EQ(j->writer->highest_decided_slot, 1u);
    EXPECT_EQ(j->writer->manifest_generation, 3u);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "consensus/00000000deadbeef"));
}

// What a crash can leave after the last good record, and what open makes of it.
TEST_F(JournalRecoveryTest, TornTailsAreCutAndDamageIsRefused) {
    // A header that claims a 500-byte payload. The slices below are taken from it to build torn
    // tails.
    auto header_of_500 = encode_record_header(1, 4, 2, std::vector<uint8_t>(500, 1));
    std::vector<uint8_t> claims_500(header_of_500.begin(), header_of_500.end());
    // Keeps 32 bytes of header and only 100 bytes of payload, so the claimed record runs past the
    // end of the file.
    claims_500.resize(32 + 100, 1);
    // Starts with the trailer magic, then filler up to 90 bytes.
    std::vector<uint8_t> torn_trailer = {'Q', 'V', 'T', '3'};
    torn_trailer.resize(90, 7);
    std::vector<uint8_t> partial_header(header_of_500.begin(), header_of_500.begin() + 20);
    // The trailer's first block never reached the disk; a later one did.
    std::vector<uint8_t> trailer_missing_its_start(4096, 0);
    trailer_missing_its_start.resize(4180, 7);
    struct Case {
        const char* what;
        bool full_segment;  // 16,384 records instead of 3
        std::vector<uint8_t> tail;
        // The byte this far before the end is XORed with 0x40. With an empty tail, 3 lands inside
        // the last complete record, so its CRC no longer matches.
        int flip_offset_from_end;  // 0: none
        Error error;               // None: the open succeeds and the tail is gone
    };
    const Case cases[] = {
        {"20 bytes of a header", false, partial_header, 0, Error::None},
        {"length beyond the file", false, claims_500, 0, Error::None},
        {"torn trailer of a full segment", true, torn_trailer, 0, Error::None},
        {"trailer of a full segment missing its start", true, trailer_missing_its_start, 0, Error::None},
        {"more than a trailer after a full segment", true, std::vector<uint8_t>(4181, 7), 0, Error::CorruptSegment},
        {"zero tail", false, std::vector<uint8_t>(300, 0), 0, Error::None},
        {"bad CRC on a complete record", false, {}, 3, Error::CorruptSegment},
        {"trailer magic after a few records", false, torn_trailer, 0, Error::CorruptSegment},
        {"record of another version", false, [] {
             // Builds a valid promise record, then overwrites byte 4 of its header so that the
             // record claims another version.
             auto p = encode_record_payload(promise_record(3));
             auto h = encode_record_header(0, 4, 0, p);
             h[4] = 4;
             std::vector<uint8_t> v(h.size() + p.size());
             std::copy(h.begin(), h.end(), v.begin());
             std::copy(p.begin(), p.end(), v.begin() + ptrdiff_t(h.size()));
             return v;
         }(), 0, Error::CorruptJournal},
    };
    // Each case gets its own scratch directory and handle, so no case sees another's files. The
    // handle is closed on both the refused and the accepted path.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        auto d = fs().open_dir_path(dir.path(), false);
        ASSERT_TRUE(d);
        // A full segment holds kSegmentRecordLimit promises for slots 1..records. The highest
        // promise is then `records`, and the append below raises it to records + 1.
        uint64_t records = c.full_segment ? kSegmentRecordLimit : 3;
        {
            auto j = open_journal(fs(), *d, test_database_id());
            ASSERT_TRUE(j);
            if (c.full_segment) {
                std::vector<PersistRecord> all;
                for (uint64_t i = 1; i <= records; i++) all.push_back(promise_record(i));
                ASSERT_TRUE(j->writer->append(all));
            } else {
                ASSERT_TRUE(j->writer->append(three_records()));
            }
            ASSERT_TRUE(j->writer->sync());
        }
        std::string seg = dir / (kFirstSegment);
        auto good = read_file(seg);
        auto bytes = good;
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        if (c.flip_offset_from_end) bytes[bytes.size() - c.flip_offset_from_end] ^= 0x40;
        write_file(seg, bytes);

        auto j = open_journal(fs(), *d, test_database_id());
        if (c.error != Error::None) {
            ASSERT_FALSE(j);
            EXPECT_EQ(j.error(), c.error);
            // A refused open leaves the damaged file byte for byte as it was.
            EXPECT_EQ(read_file(seg), bytes);  // refused, not repaired
            fs().close(*d);
            continue;
        }
        ASSERT_TRUE(j) << error_name(j.error());
        // An accepted open truncates the tail away, so the file, end_offset and record_count all
        // match the good journal.
        EXPECT_EQ(read_file(seg), good);
        EXPECT_EQ(j->writer->active.end_offset, good.size());
        EXPECT_EQ(j->writer->active.record_count, records);
        // The next append continues right there with the next sequence (and
        // seals a full segment first).
        ASSERT_TRUE(j->writer->append(std::span<const PersistRecord>{{promise_record(records + 1)}}));
        ASSERT_TRUE(j->writer->sync());
        // Sequences ran 1..records, the new promise took records + 1, so the next one is records +
        // 2.
        EXPECT_EQ(j->writer->next_sequence, records + 2);
        if (!c.full_segment) {
            auto after = read_file(seg);
            // The appended promise is 49 bytes. Its header's sequence field at offset 8 reads 4,
            // right after three_records' 1 to 3.
            ASSERT_EQ(after.size(), good.size() + 49);
            EXPECT_EQ(get_u64(after.data() + good.size() + 8), 4u);
        } else {
            // The segment was already at its limit, so the append sealed it before writing.
            EXPECT_EQ(j->writer->sealed_segments.size(), 1u);
        }
        // Closes the writer before the second open. That open must replay the appended promise,
        // which shows the cut left a usable journal.
        j->writer.reset();
        auto again = open_journal(fs(), *d, test_database_id());
        ASSERT_TRUE(again) << error_name(again.error());
        EXPECT_EQ(again->acceptor->promised, (Ballot{records + 1, 0, 1}));
        fs().close(*d);
    }
}

// An error while reading must fail the open, not be treated as a torn tail and repaired. The
// directory left in place shows nothing was deleted or recreated.
TEST_F(JournalRecoveryTest, ReadErrorIsNotMistakenForATornTail) {
    make_journal(three_records());
    // A directory where the segment should be cannot be read as a file.
    std::filesystem::remove(dir_ / (kFirstSegment));
    std::filesystem::create_directory(dir_ / (kFirstSegment));
    auto j = open();
    ASSERT_FALSE(j);
    EXPECT_NE(j.error(), Error::None);
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / (kFirstSegment)));
}

// The real file layer, except that reads of segment files that reach past
// `fail_from` fail as a disk that cannot be read there would.
class UnreadableTailFs final : public platform::Fs {
public:
    explicit UnreadableTailFs(uint64_t fail_from) : fail_from_(fail_from) {}
    Result<size_t> pread(platform::File f, uint64_t offset, std::span<uint8_t> out) override {
        // Fails every read whose end passes fail_from_, including one that starts before it, so
        // the failure hits whichever read first reaches that point.
        if (segments_.contains(f.fd) && offset + out.size() > fail_from_) {
            failed_reads_++;
            return fail(Error::InputOutput);
        }
        return real().pread(f, offset, out);
    }
    Result<platform::Dir> open_dir_path(std::string_view p, bool c) override { return real().open_dir_path(p, c); }
    Result<platform::Dir> open_dir_at(platform::Dir d, std::string_view n, bool c, uint32_t m) override {
        return real().open_dir_at(d, n, c, m);
    }
    Result<platform::File> open_at(platform::Dir d, std::string_view n, const platform::OpenFlags& f) override {
        auto file = real().open_at(d, n, f);
        // Only files whose names segment_file_stem accepts are tracked. Reads of MANIFEST and
        // other files always pass through.
        if (file && segment_file_stem(n)) segments_.insert(file->fd);
        return file;
    }
    void close(platform::Handle h) override {
        // Forgets the descriptor on close so that a later file given the same number does not
        // inherit the failure.
        segments_.erase(h.fd);
        real().close(h);
    }
    // Lets a test check that the failing read path was actually taken.
    int failed_reads() const { return failed_reads_; }
    Status pwrite(platform::File f, uint64_t o, std::span<const uint8_t> d) override { return real().pwrite(f, o, d); }
    Status truncate(platform::File f, uint64_t s) override { return real().truncate(f, s); }
    Status sync(platform::File f) override { return real().sync(f); }
    Status datasync(platform::File f) override { return real().datasync(f); }
    Status sync_dir(platform::Dir d) override { return real().sync_dir(d); }
    Result<platform::FileInfo> stat(platform::File f) override { return real().stat(f); }
    Result<platform::FileInfo> stat_at(platform::Dir d, std::string_view n) override { return real().stat_at(d, n); }
    Status rename(platform::Dir a, std::string_view b, platform::Dir c, std::string_view d) override {
        return real().rename(a, b, c, d);
    }
    Status rename_noreplace(platform::Dir a, std::string_view b, platform::Dir c, std::string_view d) override {
        return real().rename_noreplace(a, b, c, d);
    }
    Status unlink(platform::Dir d, std::string_view n) override { return real().unlink(d, n); }
    Status rmdir(platform::Dir d, std::string_view n) override { return real().rmdir(d, n); }
    Status mkdir(platform::Dir d, std::string_view n, uint32_t m) override { return real().mkdir(d, n, m); }
    Result<std::vector<std::string>> list(platform::Dir d) override { return real().list(d); }
    Status try_lock_exclusive(platform::File f) override { return real().try_lock_exclusive(f); }
    Status unlock(platform::File f) override { return real().unlock(f); }

private:
    static platform::Fs& real() { return platform::posix_fs(); }
    // Byte offset from which reads of segment files fail.
    uint64_t fail_from_;
    // Descriptors of the segment files open at the moment.
    std::set<int> segments_;
    int failed_reads_ = 0;
};

// A tail that cannot be read may hold durable records: the open fails with
// the read error and cuts nothing.
TEST_F(JournalRecoveryTest, UnreadableTailIsAnErrorNotATornTail) {
    make_journal(three_records());
    auto before = read_file(dir_ / (kFirstSegment));
    // 64 is the segment header and 49 the first promise record, so the first offset fails 10 bytes
    // into the second record. The second fails only the segment's final byte.
    const uint64_t offsets[] = {64 + 49 + 10, static_cast<uint64_t>(before.size()) - 1};
    for (uint64_t fail_from : offsets) {
        SCOPED_TRACE(fail_from);
        UnreadableTailFs failing(fail_from);
        auto j = open_journal(failing, data_dir_, test_database_id());
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error(), Error::InputOutput);
        EXPECT_GT(failing.failed_reads(), 0);
        // The failed open truncated nothing, even though the unread bytes could look like a torn
        // tail.
        EXPECT_EQ(read_file(dir_ / (kFirstSegment)), before);
    }
    // With the real file layer the same untouched files open again.
    ASSERT_TRUE(open());
}

TEST_F(JournalRecoveryTest, SequenceJumpIsASequenceGap) {
    {
        auto j = open();
        ASSERT_TRUE(j);
        ASSERT_TRUE(j->writer->append(std::span<const PersistRecord>{{promise_record(1)}}));
        // Skips one sequence number, so the two records carry sequences 1 and 3.
        j->writer->next_sequence += 1;
        ASSERT_TRUE(j->writer->append(std::span<const PersistRecord>{{promise_record(2)}}));
        ASSERT_TRUE(j->writer->sync());
    }
    EXPECT_EQ(open().error(), Error::SequenceGap);
}

// The segment header's database id must match the one MANIFEST and the caller expect. A single
// flipped bit is refused, not repaired.
TEST_F(JournalRecoveryTest, ActiveSegmentHeaderMustMatchManifest) {
    make_journal(three_records());
    auto bytes = read_file(dir_ / (kFirstSegment));
    bytes[8] ^= 1;  // database id
    write_file(dir_ / (kFirstSegment), bytes);
    EXPECT_EQ(open().error(), Error::CorruptJournal);
}

// Segments without a MANIFEST cannot be mistaken for a fresh journal.
TEST_F(JournalRecoveryTest, MissingManifestWithSegmentsIsCorruptJournal) {
    make_journal(three_records());
    std::filesystem::remove(dir_ / ("consensus/MANIFEST"));
    EXPECT_EQ(open().error(), Error::CorruptJournal);
}

// The only file has a temporary-style name, so the folder is treated as never opened: the file is
// deleted, the journal starts fresh and the first segment is created.
TEST_F(JournalRecoveryTest, FolderWithOnlyTemporaryFilesCountsAsAbsent) {
    std::filesystem::create_directory(dir_ / ("consensus"));
    write_file(dir_ / ("consensus/0123456789abcdef"), {1, 2, 3});
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    EXPECT_TRUE(j->fresh);
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("consensus/0123456789abcdef")));
    EXPECT_TRUE(std::filesystem::exists(dir_ / (kFirstSegment)));
}

// Only a folder that a cut-short first open can leave counts as absent; one
// that holds anything else lost its MANIFEST and is not silently replaced.
TEST_F(JournalRecoveryTest, FolderWithOtherFilesButNoManifestIsCorruptJournal) {
    // Each name differs from the temporary form: a MANIFEST backup, a plain name, and 17 hex
    // digits instead of 16. Each is refused without writing a MANIFEST.
    const char* names[] = {"MANIFEST.old", "notes", "0123456789abcdef0"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        ScratchDir dir;
        std::filesystem::create_directory(dir / "consensus");
        write_file(dir / ("consensus/" + std::string(name)), {1, 2, 3});
        auto d = fs().open_dir_path(dir.path(), false);
        ASSERT_TRUE(d);
        auto j = open_journal(fs(), *d, test_database_id());
        ASSERT_FALSE(j);
        EXPECT_EQ(j.error(), Error::CorruptJournal);
        EXPECT_FALSE(std::filesystem::exists(dir / "consensus/MANIFEST"));
        fs().close(*d);
    }
}

TEST_F(JournalRecoveryTest, StraySegmentsAreRemovedAndNonHexStemsRefused) {
    make_journal(three_records());
    // A well-formed segment name that MANIFEST does not list is deleted on open. A .qvj name whose
    // stem is not hex fails the next open.
    write_file(dir_ / ("consensus/00000000000000ff.qvj"), {1});
    ASSERT_TRUE(open());
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("consensus/00000000000000ff.qvj")));
    write_file(dir_ / ("consensus/segment.qvj"), {1});
    EXPECT_EQ(open().error(), Error::CorruptJournal);
}

TEST_F(JournalRecoveryTest, MissingActiveSegmentIsCreated) {
    make_journal(three_records());
    // MANIFEST written, crash before the segment existed.
    std::filesystem::remove(dir_ / (kFirstSegment));
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    // The recreated active segment holds only its 64-byte header.
    EXPECT_EQ(read_file(dir_ / (kFirstSegment)).size(), 64u);
}

TEST_F(JournalRecoveryTest, ActiveSegmentCutInsideItsHeader) {
    // With no records the segment is just its header, which serves as the reference for every
    // case.
    make_journal({});
    auto header = read_file(dir_ / (kFirstSegment));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Error error;
    };
    // An empty file, a prefix of the header and all zeros are restored to the full header. Any
    // other content is refused.
    const Case cases[] = {
        {"empty", {}, Error::None},
        {"part of its header", std::vector<uint8_t>(header.begin(), header.begin() + 30), Error::None},
        {"zeros", std::vector<uint8_t>(40, 0), Error::None},
        {"something else", {'X', 'Y', 'Z'}, Error::CorruptJournal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir_ / (kFirstSegment), c.bytes);
        auto j = open();
        if (c.error != Error::None) {
            ASSERT_FALSE(j);
            EXPECT_EQ(j.error(), c.error);
            continue;
        }
        ASSERT_TRUE(j) << error_name(j.error());
        EXPECT_EQ(read_file(dir_ / (kFirstSegment)), header);
    }
}

TEST_F(JournalRecoveryTest, NewerAcceptReplacesAnOlderUndecidedEntry) {
    // The window is indexed by slot modulo kWindowSlots, so slot 5 and this slot share index 5.
    const uint64_t newer = 5 + kWindowSlots;
    // The later accept for the newer slot displaces slot 5's undecided entry. The accept for slot
    // 5 written after it does not win the index back.
    make_journal({accept_record(5, pair_value(1)), accept_record(newer, pair_value(2), 2),
                  accept_record(5, pair_value(3), 2)});
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    const WindowSlot& w = j->acceptor->window[5];
    EXPECT_EQ(w.slot, newer);
    EXPECT_TRUE(paxos_value_equal(w.accepted_value, pair_value(2)));
    EXPECT_EQ(j->writer->highest_journaled_slot, newer);
}

// Each case is refused with CorruptJournal: two accepts of one slot with different values, two
// commits of one slot with different values, and an accept at slot 0.
TEST_F(JournalRecoveryTest, ReplayRefusesConflictingRecords) {
    struct Case {
        const char* what;
        std::vector<PersistRecord> records;
    };
    const Case cases[] = {
        {"two values under one ballot", {accept_record(3, pair_value(1)), accept_record(3, pair_value(2))}},
        {"two decided values", {commit_record(3, pair_value(1)), commit_record(3, pair_value(2))}},
        {"accept at slot 0", {accept_record(0, pair_value(1))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda receives the result of opening a journal that holds these records.
        reopened_with(c.records, [](Result<OpenedJournal> j) { EXPECT_EQ(j.error(), Error::CorruptJournal); });
    }
}

// A commit names its slot, not its configuration. What a journal holds of
// slots past a stop sign ahead of the stop sign's commit was journaled in the
// configuration that stop sign ends (by a member that ran before
// configurations were kept to their end): the open drops it, so the next
// configuration's own commit of such a slot, journaled after the stop sign's,
// opens without conflict. What follows the stop sign's commit is the next
// configuration's and stays.
TEST_F(JournalRecoveryTest, WhatPrecedesAStopSignsCommitPastItIsTheEndedConfigurations) {
    // Two stop signs with the same single voter, ending into configurations 2 and 3.
    StopSign to2;
    to2.next_configuration_id = 2;
    to2.voter_ids[to2.member_count++] = 1;
    StopSign to3 = to2;
    to3.next_configuration_id = 3;
    const PaxosValue stop2 = make_stop_value(to2), stop3 = make_stop_value(to3), noop = make_noop_value();
    struct Case {
        const char* what;
        std::vector<PersistRecord> records;
        std::vector<std::pair<uint64_t, PaxosValue>> decided;  // slot, value
        std::vector<uint64_t> empty;
    };
    // Case one: the commit of slot 3 and the accept of slot 4 precede stop2's commit at slot 2 and
    // lie past it, so they are dropped, and the later noop commits slot 3 without conflict. Case
    // two likewise drops the early stop3 commit at slot 5 and the commit at 3. Case three applies
    // the rule to stop3's commit at slot 3.
    const Case cases[] = {
        {"the old configuration's commit and accept ahead, the next one's commit after",
         {commit_record(1, pair_value(1)), commit_record(3, pair_value(3)), accept_record(4, pair_value(4)),
          commit_record(2, stop2), commit_record(3, noop)},
         {{1, pair_value(1)}, {2, stop2}, {3, noop}},
         {4}},
        {"a later configuration's stop sign ahead as well",
         {commit_record(1, pair_value(1)), commit_record(5, stop3), commit_record(3, pair_value(3)),
          commit_record(2, stop2), commit_record(3, noop), commit_record(4, noop), commit_record(5, stop3)},
         {{2, stop2}, {3, noop}, {4, noop}, {5, stop3}},
         {}},
        {"the next configuration's past a later stop sign, ahead of it",
         {commit_record(1, stop2), commit_record(2, noop), commit_record(4, pair_value(4)), commit_record(3, stop3),
          commit_record(4, noop)},
         {{1, stop2}, {2, noop}, {3, stop3}, {4, noop}},
         {}},
        {"only after the stop sign", {commit_record(1, stop2), commit_record(2, pair_value(2))},
         {{1, stop2}, {2, pair_value(2)}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reopened_with(c.records, [&](Result<OpenedJournal> j) {
            ASSERT_TRUE(j) << error_name(j.error());
            for (const auto& [slot, value] : c.decided) {
                const WindowSlot& w = j->acceptor->window[slot];
                EXPECT_EQ(w.slot, slot);
                EXPECT_TRUE(w.decided && paxos_value_equal(w.decided_value, value)) << slot;
            }
            // A slot number of 0 marks an index with no entry.
            for (uint64_t slot : c.empty) EXPECT_EQ(j->acceptor->window[slot].slot, 0u) << slot;
        });
    }
}

TEST_F(JournalRecoveryTest, TrimFileIsReconciledWithTheJournalMarker) {
    PersistRecord marker;
    marker.kind = JournalRecordKind::trim_marker;
    // The journal marker carries decision slot 80 and trim slot 70 with an empty digest, as the
    // "same decision" case shows.
    marker.trim_marker = {80, 70, {}};
    struct Case {
        const char* what;
        std::optional<TrimState> trim;
        Error error;
        uint64_t marker_decision;
    };
    // Sets only the digest's first byte, enough to make it differ from the marker's empty digest.
    auto trim = [](uint64_t d, uint64_t t, uint8_t digest0 = 0) {
        TrimState s;
        s.decision_slot = d;
        s.trim_slot = t;
        s.anchor_digest[0] = digest0;
        return std::optional<TrimState>(s);
    };
    // The trim file must exist once a marker is journaled. It may keep the marker's decision only
    // with the same trim slot and digest, or move to a newer decision without lowering the trim
    // slot below 70. On success the acceptor's trim marker takes the file's decision slot.
    const Case cases[] = {
        {"absent, while the journal holds a marker", std::nullopt, Error::TrimRegression, 0},
        {"older decision", trim(50, 40), Error::TrimRegression, 0},
        {"same decision", trim(80, 70), Error::None, 80},
        {"same decision, other trim slot", trim(80, 71), Error::TrimRegression, 0},
        {"same decision, other digest", trim(80, 70, 9), Error::TrimRegression, 0},
        {"newer decision", trim(90, 75), Error::None, 90},
        {"newer decision moving the trim slot back", trim(90, 60), Error::TrimRegression, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        auto d = fs().open_dir_path(dir.path(), false);
        ASSERT_TRUE(d);
        {
            auto j = open_journal(fs(), *d, test_database_id());
            ASSERT_TRUE(j);
            ASSERT_TRUE(j->writer->append(std::span<const PersistRecord>{{marker}}));
            if (c.trim) {
                // Written into the consensus directory while the journal that appended the marker
                // is still open.
                ASSERT_TRUE(write_trim_record(fs(), j->writer->consensus_dir(), *c.trim));
            }
        }
        auto j = open_journal(fs(), *d, test_database_id());
        if (c.error != Error::None) {
            ASSERT_FALSE(j);
            EXPECT_EQ(j.error(), c.error);
        } else {
            ASSERT_TRUE(j) << error_name(j.error());
            EXPECT_EQ(j->acceptor->trim_marker.decision_slot, c.marker_decision);
            EXPECT_EQ(j->trim.decision_slot, c.trim ? c.trim->decision_slot : 0);
        }
        fs().close(*d);
    }
}

// A journal with one sealed segment (16,384 promises and accepts) and a few
// records in the active one.
class SealedJournalTest : public JournalRecoveryTest {
protected:
    void SetUp() override {
        JournalRecoveryTest::SetUp();
        auto j = open();
        ASSERT_TRUE(j);
        std::vector<PersistRecord> batch;
        // kSegmentRecordLimit accepts fill one segment and the last two go to the active one. The
        // limit is a multiple of 64 here, so the final append after the loop carries those two.
        for (uint64_t i = 1; i <= kSegmentRecordLimit + 2; i++) {
            batch.push_back(accept_record(i, pair_value(i)));
            if (batch.size() == 64) {
                ASSERT_TRUE(j->writer->append(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(j->writer->append(batch));
        ASSERT_TRUE(j->writer->sync());
        ASSERT_EQ(j->writer->sealed_segments.size(), 1u);
    }
};

TEST_F(SealedJournalTest, ReopenVerifiesAndReplaysEverySegment) {
    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    // One sequence per record, starting at 1.
    EXPECT_EQ(j->writer->next_sequence, kSegmentRecordLimit + 3);
    EXPECT_EQ(j->writer->highest_journaled_slot, kSegmentRecordLimit + 2);
    // The window slot is found by the modulo index.
    EXPECT_EQ(j->acceptor->window[(kSegmentRecordLimit + 2) % kWindowSlots].slot, kSegmentRecordLimit + 2);
    EXPECT_GT(j->writer->sealed_bytes, 0u);

    // The iterator reads both segments in order, from a given slot.
    JournalIterator it(*j->writer, 1);
    uint64_t count = 0;
    for (;;) {
        auto r = it.next();
        ASSERT_TRUE(r) << error_name(r.error());
        if (!*r) break;
        EXPECT_EQ((*r)->slot, ++count);
    }
    EXPECT_EQ(count, kSegmentRecordLimit + 2);

    // Positioned past the sealed segment, it starts in the active one.
    JournalIterator late(*j->writer, kSegmentRecordLimit + 1);
    auto first = late.next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->slot, kSegmentRecordLimit + 1);
}

// The iterator checks a sealed segment again when it reads it, so damage made after open surfaces
// there as CorruptSegment. The same damage before open fails the open as CorruptJournal.
TEST_F(SealedJournalTest, IteratorRefusesASealedSegmentDamagedAfterOpen) {
    auto j = open();
    ASSERT_TRUE(j);
    auto bytes = read_file(dir_ / (kFirstSegment));
    bytes[100] ^= 1;
    write_file(dir_ / (kFirstSegment), bytes);
    JournalIterator it(*j->writer, 1);
    auto r = it.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::CorruptSegment);
}

TEST_F(SealedJournalTest, OneFlippedByteInTheSealedSegmentIsCorruptJournal) {
    auto bytes = read_file(dir_ / (kFirstSegment));
    bytes[5000] ^= 0x01;
    write_file(dir_ / (kFirstSegment), bytes);
    EXPECT_EQ(open().error(), Error::CorruptJournal);
}

TEST_F(SealedJournalTest, TrailerOnTheActiveSegmentFinishesTheSeal) {
    // Crash after the trailer was synced, before MANIFEST listed the segment.
    Manifest m = *decode_manifest(read_file(dir_ / ("consensus/MANIFEST")), test_database_id());
    std::string next = dir_ / ("consensus/" + segment_file_name(m.active_first_slot));
    std::filesystem::remove(next);
    Manifest before = m;
    before.sealed.clear();
    before.active_first_slot = 1;
    before.generation = 2;
    auto bytes = encode_manifest(before);
    auto consensus = fs().open_dir_at(data_dir_, "consensus", false);
    ASSERT_TRUE(consensus);
    ASSERT_TRUE(write_file_durably(fs(), *consensus, "MANIFEST", *bytes));
    fs().close(*consensus);

    auto j = open();
    ASSERT_TRUE(j) << error_name(j.error());
    ASSERT_EQ(j->writer->sealed_segments.size(), 1u);
    EXPECT_EQ(j->writer->sealed_segments[0], m.sealed[0]);
    EXPECT_EQ(j->writer->active_first_slot, m.active_first_slot);
    // The open completes the seal from the trailer alone: the sealed list matches m, the next
    // segment exists with only its header, and MANIFEST is rewritten at generation 3.
    EXPECT_EQ(read_file(next).size(), 64u);  // the two records after the seal were never made durable here
    Manifest after = *decode_manifest(read_file(dir_ / ("consensus/MANIFEST")), test_database_id());
    EXPECT_EQ(after.sealed, m.sealed);
    EXPECT_EQ(after.generation, 3u);
}

// Four sealed segments of commits in slot order, and an active one that
// also holds slot 10's commit, learned late: a read of a slot range opens
// only the segments that may hold the range, as written and after a reopen.
class SegmentedJournalTest : public JournalRecoveryTest {
protected:
    // Slot 10 is held back from slot order and appended last, after every other slot.
    static constexpr uint64_t kLateSlot = 10;
    // 4L + 4 in-order slots fill four sealed segments of L records each, the last ending at slot
    // 4L + 1. The active segment holds slots 4L + 2 to 4L + 5 and slot 10.
    static constexpr uint64_t kSlots = 4 * kSegmentRecordLimit + 5;

    void SetUp() override {
        JournalRecoveryTest::SetUp();
        auto j = open_journal(counting_, data_dir_, test_database_id());
        ASSERT_TRUE(j);
        std::vector<PersistRecord> batch;
        for (uint64_t slot = 1; slot <= kSlots + 1; slot++) {
            if (slot == kLateSlot) continue;
            const uint64_t s = slot <= kSlots ? slot : kLateSlot;
            batch.push_back(commit_record(s, pair_value(s)));
            // Appends in batches of 1024, flushing the partial last batch on the final iteration.
            if (batch.size() == 1024 || slot == kSlots + 1) {
                ASSERT_TRUE(j->writer->append(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(j->writer->sync());
        ASSERT_EQ(j->writer->sealed_segments.size(), 4u);
        // Keeps the journal open so that the as-written pass can read through this writer. It is
        // reset before the reopened pass.
        written_ = std::move(*j);
    }
    uint64_t file_size(const std::string& name) { return std::filesystem::file_size(dir_ / ("consensus/" + name)); }

    // Counts the bytes read through it. bytes_read is cleared before each range.
    test::CountingFs counting_;
    std::optional<OpenedJournal> written_;
};

TEST_F(SegmentedJournalTest, ARangeIsReadFromTheSegmentsThatMayHoldIt) {
    struct Case {
        uint64_t from;
        uint64_t through;
        std::vector<size_t> sealed_read;  // by index; the active one is read too
    };
    const uint64_t L = kSegmentRecordLimit;
    // Segment 0 holds slots 1 to L + 1 except slot 10, and segment 1 holds L + 2 to 2L + 1. The
    // last range lies wholly in the active segment, so no sealed one may be read.
    const Case cases[] = {
        {1, 64, {0}},
        {L + 100, L + 163, {1}},
        {4 * L + 2, 4 * L + 5, {}},
    };
    for (bool reopened : {false, true}) {
        if (reopened) {
            written_.reset();
            auto j = open_journal(counting_, data_dir_, test_database_id());
            ASSERT_TRUE(j) << error_name(j.error());
            written_ = std::move(*j);
        }
        const JournalWriter& w = *written_->writer;
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "from " << c.from << (reopened ? " reopened" : " as written"));
            // A sealed segment is read twice, once to verify it whole, and
            // its trailer once more.
            uint64_t bound = file_size(segment_file_name(w.active_first_slot));
            for (size_t i : c.sealed_read)
                bound += 2 * file_size(segment_file_name(w.sealed_segments[i].first_slot)) + kMaxTrailerSize;
            counting_.bytes_read = 0;
            JournalIterator it(w, c.from, c.through);
            std::set<uint64_t> found;
            for (;;) {
                auto r = it.next();
                ASSERT_TRUE(r) << error_name(r.error());
                if (!*r) break;
                // The iterator may return slots outside the range. Only those inside count, and
                // the set ensures each slot counts once, so the size check proves every slot in
                // the range was found.
                if ((*r)->slot >= c.from && (*r)->slot <= c.through) found.insert((*r)->slot);
            }
            EXPECT_EQ(found.size(), c.through - c.from + 1);
            EXPECT_GT(counting_.bytes_read, 0u);
            EXPECT_LE(counting_.bytes_read, bound);
        }
    }
}

}  // namespace
}  // namespace qv
