// A sealed segment is hashed whole once, at its seal or at the journal's
// open; each later read (a learn, a rebuild, a collection) reopens it and
// checks only that it is still the file verified, and each record as it
// comes. Damage done after the verification is still found.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_recovery.h"
#include "journal_test_support.h"
#include "tests/engine/counting_fs.h"

namespace qv {
namespace {

using testing::commit_record;
using testing::pair_value;
using testing::read_file;
using testing::ScratchDir;
using testing::test_database_id;
using testing::write_file;

// A journal of commits over two sealed segments and an active one.
class SealedSegmentReread : public ::testing::Test {
protected:
    static constexpr uint64_t kSlots = 2 * kSegmentRecordLimit + 100;

    void SetUp() override {
        auto d = counting_.open_dir_path(dir_.path(), false);
        ASSERT_TRUE(d);
        data_dir_ = *d;
        auto j = open_journal(counting_, data_dir_, test_database_id());
        ASSERT_TRUE(j) << error_name(j.error());
        std::vector<PersistRecord> batch;
        for (uint64_t slot = 1; slot <= kSlots; slot++) {
            batch.push_back(commit_record(slot, pair_value(slot)));
            if (batch.size() == 1024 || slot == kSlots) {
                ASSERT_TRUE(j->writer->append(batch));
                batch.clear();
            }
        }
        ASSERT_TRUE(j->writer->sync());
        ASSERT_EQ(j->writer->sealed_segments.size(), 2u);
        journal_ = std::move(*j);
    }
    void TearDown() override {
        journal_.reset();
        counting_.close(data_dir_);
    }

    void reopen() {
        journal_.reset();
        auto j = open_journal(counting_, data_dir_, test_database_id());
        ASSERT_TRUE(j) << error_name(j.error());
        journal_ = std::move(*j);
    }
    std::string segment_path(size_t index) const {
        return dir_ / ("consensus/" + segment_file_name(journal_->writer->sealed_segments[index].first_slot));
    }

    // The slots of `from` .. `through` read, stopping once all came, or the
    // iterator's error.
    Result<size_t> read_range(uint64_t from, uint64_t through) {
        JournalIterator it(*journal_->writer, from, through);
        std::set<uint64_t> found;
        while (found.size() < through - from + 1) {
            QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
            if (!record) break;
            if (record->slot >= from && record->slot <= through) found.insert(record->slot);
        }
        return found.size();
    }

    ScratchDir dir_;
    test::CountingFs counting_;
    platform::Dir data_dir_;
    std::optional<OpenedJournal> journal_;
};

// A range at the head of a sealed segment costs its own records, not the
// segment: before, every read hashed the segment whole first.
TEST_F(SealedSegmentReread, ARangeOfAVerifiedSegmentIsReadWithoutHashingItAgain) {
    for (bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "verified at the open" : "sealed by the writer");
        if (reopened) reopen();
        const uint64_t segment_size = std::filesystem::file_size(segment_path(1));
        const uint64_t from = kSegmentRecordLimit + 1;
        counting_.bytes_read = 0;
        auto read = read_range(from, from + 63);
        ASSERT_TRUE(read) << error_name(read.error());
        EXPECT_EQ(*read, 64u);
        EXPECT_LT(counting_.bytes_read, segment_size / 4);
    }
}

// Whatever changes a verified segment afterwards is found where it is read:
// a damaged record by its own checks, another file by its size, first slot
// or digest.
TEST_F(SealedSegmentReread, ASegmentChangedAfterItsVerificationIsStillRefused) {
    enum class Change { RecordByte, TrailerDigest, CutShort, Removed, OtherSegment };
    struct Case {
        const char* name;
        Change change;
        Error error;
    };
    const Case cases[] = {
        {"a byte of a record flipped", Change::RecordByte, Error::CorruptSegment},
        {"the trailer's digest changed", Change::TrailerDigest, Error::CorruptJournal},
        {"the file cut short", Change::CutShort, Error::CorruptJournal},
        {"the file removed", Change::Removed, Error::FileNotFound},
        {"the other sealed segment copied over it", Change::OtherSegment, Error::CorruptJournal},
    };
    const std::vector<uint8_t> original = read_file(segment_path(0));
    for (bool reopened : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (reopened ? ", verified at the open" : ", as sealed"));
            write_file(segment_path(0), original);
            if (reopened) reopen();
            std::vector<uint8_t> bytes = original;
            switch (c.change) {
                case Change::RecordByte:
                    bytes[bytes.size() / 2] ^= 0x01;
                    break;
                case Change::TrailerDigest:
                    bytes[bytes.size() - 10] ^= 0x01;
                    break;
                case Change::CutShort:
                    bytes.pop_back();
                    break;
                case Change::Removed:
                    break;
                case Change::OtherSegment:
                    bytes = read_file(segment_path(1));
                    break;
            }
            if (c.change == Change::Removed) {
                std::filesystem::remove(segment_path(0));
            } else {
                write_file(segment_path(0), bytes);
            }
            auto read = read_range(1, kSegmentRecordLimit);
            ASSERT_FALSE(read);
            EXPECT_EQ(error_name(read.error()), error_name(c.error));
        }
    }
    write_file(segment_path(0), original);
}

}  // namespace
}  // namespace qv
