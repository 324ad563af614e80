/*
 * Checks what the journal writer leaves on disk, byte by byte: the fresh MANIFEST and first
 * segment, framed records with their sequence numbers, sealing at the record limit with a trailer
 * and index, the name of the next segment, the refusal to overwrite a file, and the TRIM file.
 * SetUp creates a fresh journal in a scratch directory for each test. The helpers read files back
 * from consensus/ and decode the MANIFEST for the same database id, so every expectation is on
 * what reached disk after the writer's calls.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/journal/journal_writer.h"
#include "engine/journal/manifest_format.h"
#include "engine/journal/segment_format.h"
#include "journal_test_support.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

using testing::accept_record;
using testing::pair_value;
using testing::promise_record;
using testing::read_file;
using testing::ScratchDir;
using testing::test_database_id;

// The MANIFEST ends with a 32-byte digest; this copies those last 32 bytes and assumes the vector
// holds at least that many.
Digest manifest_digest(const std::vector<uint8_t>& bytes) {
    Digest d{};
    std::copy(bytes.end() - 32, bytes.end(), d.begin());
    return d;
}

class JournalWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = fs().open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
        auto w = JournalWriter::create_fresh(fs(), data_dir_, test_database_id());
        ASSERT_TRUE(w) << error_name(w.error());
        writer_ = std::move(*w);
    }
    // The writer was created with data_dir_, so it is released before that directory handle is
    // closed.
    void TearDown() override {
        writer_.reset();
        fs().close(data_dir_);
    }
    static platform::Fs& fs() { return platform::posix_fs(); }
    std::vector<uint8_t> consensus_file(const std::string& name) { return read_file(dir_ / ("consensus/" + name)); }
    Manifest manifest() {
        auto m = decode_manifest(consensus_file("MANIFEST"), test_database_id());
        EXPECT_TRUE(m);
        // On a decode failure the EXPECT records the fault and an empty Manifest is returned, so
        // the later field checks fail instead of dereferencing an empty result.
        return m ? *m : Manifest{};
    }

    ScratchDir dir_;
    platform::Dir data_dir_;
    std::unique_ptr<JournalWriter> writer_;
};

TEST_F(JournalWriterTest, FreshJournalHasGenerationTwoAndAZeroPreviousDigest) {
    // The whole file, against the golden fresh MANIFEST of this database id.
    auto bytes = consensus_file("MANIFEST");
    // 148 bytes: 116 bytes of fields followed by the 32-byte SHA-256 of those 116 bytes, as the
    // check below the golden one shows.
    ASSERT_EQ(bytes.size(), 148u);
    EXPECT_EQ(hex_bytes_in_order(std::span<const uint8_t>(bytes.data() + 116, 32)),
              "f709412b66ef7c17dbb297bbb10e549299ad9e1e78fa78583b74bf48e05c8522");
    EXPECT_EQ(sha256({std::span<const uint8_t>(bytes.data(), 116)}), manifest_digest(bytes));
    Manifest m = manifest();
    EXPECT_EQ(m.generation, 2u);
    EXPECT_EQ(m.active_first_slot, 1u);
    EXPECT_TRUE(m.sealed.empty());
    auto seg = consensus_file("0000000000000001.qvj");
    // A fresh segment holds only its 64-byte header and no records. Segment files are named by
    // their first slot in 16 hex digits.
    ASSERT_EQ(seg.size(), 64u);
    auto h = decode_segment_header(seg);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first_slot, 1u);
    EXPECT_EQ(h->database_id, test_database_id());
    EXPECT_EQ(h->previous_digest, Digest{});
}

TEST_F(JournalWriterTest, AppendWritesFramedRecordsWithConsecutiveSequences) {
    std::vector<PersistRecord> recs = {promise_record(2), accept_record(1, pair_value(7), 2)};
    ASSERT_TRUE(writer_->append(recs));
    ASSERT_TRUE(writer_->sync());
    auto seg = consensus_file("0000000000000001.qvj");
    // Frames follow the 64-byte header: the promise takes 32 + 17 = 49 bytes and the accept 32 +
    // 25 + 154 = 211, 324 in all. Each frame holds its sequence at offset 8; the accept's slot is
    // at offset 16.
    ASSERT_EQ(seg.size(), 64u + 32 + 17 + 32 + 25 + 154);
    EXPECT_EQ(get_u64(seg.data() + 64 + 8), 1u);
    EXPECT_EQ(get_u64(seg.data() + 64 + 49 + 8), 2u);
    EXPECT_EQ(get_u64(seg.data() + 64 + 49 + 16), 1u);  // the accept's slot
    EXPECT_EQ(writer_->next_sequence, 3u);
    EXPECT_EQ(writer_->highest_journaled_slot, 1u);
    EXPECT_EQ(writer_->highest_ballot, (Ballot{2, 0, 1}));
    ASSERT_EQ(writer_->active.index.size(), 0u);  // the first record (a promise) has slot 0
}

TEST_F(JournalWriterTest, RecordBeyondTheLimitSealsAndNamesTheNextSegmentAfterTheHighestSlot) {
    // Slots 2, 4, ..., 32768: the name must follow the highest slot, not the count.
    for (uint64_t i = 1; i <= kSegmentRecordLimit; i++) {
        ASSERT_TRUE(writer_->append(std::span<const PersistRecord>{{accept_record(2 * i, pair_value(i))}}));
    }
    EXPECT_TRUE(writer_->sealed_segments.empty());
    // Set by hand to a value no other trailer field holds, so its place in the trailer can be told
    // apart.
    writer_->highest_decided_slot = 17;
    // The 16385th record goes past kSegmentRecordLimit. The active segment is sealed first,
    // covering slots 1..32768, and the record opens a segment whose first slot is 32769, one past
    // the highest slot journaled.
    ASSERT_TRUE(writer_->append(std::span<const PersistRecord>{{accept_record(40000, pair_value(0))}}));

    ASSERT_EQ(writer_->sealed_segments.size(), 1u);
    const ManifestSegment& sealed = writer_->sealed_segments[0];
    EXPECT_EQ(sealed.first_slot, 1u);
    EXPECT_EQ(sealed.last_slot, 32768u);
    EXPECT_EQ(writer_->active_first_slot, 32769u);
    Manifest m = manifest();
    EXPECT_EQ(m.generation, 3u);
    EXPECT_EQ(m.sealed, writer_->sealed_segments);
    EXPECT_EQ(m.active_first_slot, 32769u);

    auto file = consensus_file("0000000000000001.qvj");
    // Trailer: the digest covers the whole file but its last 36 bytes.
    size_t trailer = 84 + 16 * 256;
    ASSERT_EQ(get_u32(file.data() + file.size() - 4), trailer);
    // The last 36 bytes are the 32-byte digest followed by the 4-byte trailer length, so the
    // digest covers everything before itself.
    Digest d = sha256({std::span<const uint8_t>(file.data(), file.size() - 36)});
    EXPECT_TRUE(std::equal(d.begin(), d.end(), file.end() - 36));
    EXPECT_EQ(d, sealed.digest);
    // Trailer fields at their offsets.
    const uint8_t* tb = file.data() + file.size() - trailer;
    EXPECT_EQ(std::string(tb, tb + 4), "QVT3");
    EXPECT_EQ(get_u64(tb + 4), 32768u);
    EXPECT_EQ(get_u64(tb + 12), kSegmentRecordLimit);
    EXPECT_EQ(get_u64(tb + 20), 1u);  // highest ballot: round 1, priority 0, node 1
    EXPECT_EQ(get_u32(tb + 28), 0u);
    EXPECT_EQ(get_u32(tb + 32), 1u);
    EXPECT_EQ(get_u64(tb + 36), 17u);  // highest decided slot reported
    // One index entry for every 64 records: 16384 / 64 = 256.
    EXPECT_EQ(get_u32(tb + 44), 256u);
    EXPECT_EQ(get_u64(tb + 48), 2u);
    EXPECT_EQ(get_u64(tb + 56), 64u);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), tb + 48 + 16 * 256));
    auto t = decode_trailer(std::span<const uint8_t>(file.data() + file.size() - trailer, trailer));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->record_count, kSegmentRecordLimit);
    EXPECT_EQ(t->highest_slot, 32768u);
    ASSERT_EQ(t->index.size(), 256u);
    // Entry 0 is the first record, slot 2 at offset 64 just past the header. Entry 1 is the 65th
    // record, slot 2 × 65 = 130.
    EXPECT_EQ(t->index[0], (SegmentIndexEntry{2, 64}));
    EXPECT_EQ(t->index[1].slot, 2u * 65);

    auto next = consensus_file("0000000000008001.qvj");
    auto h = decode_segment_header(next);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->first_slot, 32769u);
    EXPECT_EQ(h->previous_digest, sealed.digest);
    EXPECT_EQ(next.size(), 64u + 32 + 25 + 154);  // the 16385th record went to the new segment
    EXPECT_EQ(get_u64(next.data() + 64 + 8), kSegmentRecordLimit + 1);
}

TEST_F(JournalWriterTest, SegmentOfPromisesOnlyEndsAtItsFirstSlot) {
    for (uint64_t i = 1; i <= kSegmentRecordLimit + 1; i++) {
        // Promises carry only slot 0, so no slot is journaled and the sealed segment's last slot
        // stays at its first slot, 1.
        ASSERT_TRUE(writer_->append(std::span<const PersistRecord>{{promise_record(i)}}));
    }
    ASSERT_EQ(writer_->sealed_segments.size(), 1u);
    EXPECT_EQ(writer_->sealed_segments[0].last_slot, 1u);
    EXPECT_EQ(writer_->active_first_slot, 2u);
    EXPECT_TRUE(std::filesystem::exists(dir_ / ("consensus/0000000000000002.qvj")));
}

TEST_F(JournalWriterTest, NewSegmentNeverReplacesAnExistingFile) {
    testing::write_file(dir_ / ("consensus/0000000000000009.qvj"), {1, 2, 3});
    // Creation must fail with PathAlreadyExists when a file already has the name, and its three
    // bytes must stay as they were.
    EXPECT_EQ(writer_->create_segment(9, Digest{}).error(), Error::PathAlreadyExists);
    EXPECT_EQ(read_file(dir_ / ("consensus/0000000000000009.qvj")), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(JournalWriterTest, TrimRecordIsWrittenWhole) {
    TrimState t;
    t.decision_slot = 12;
    t.trim_slot = 10;
    t.pin_count = 1;
    t.pins[0] = {1, 5, 6, 7};
    ASSERT_TRUE(write_trim_record(fs(), writer_->consensus_dir(), t));
    auto back = decode_trim_record(consensus_file("TRIM"));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
    EXPECT_TRUE(sync_file_by_path(fs(), writer_->consensus_dir(), "TRIM"));
    // A sync by name has to find the file first, so a name that is absent reports FileNotFound.
    EXPECT_EQ(sync_file_by_path(fs(), writer_->consensus_dir(), "NOPE").error(), Error::FileNotFound);
}

}  // namespace
}  // namespace qv
