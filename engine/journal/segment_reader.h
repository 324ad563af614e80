// Reading journal segments: the header, the records one by one, the full
// verification of a sealed segment (trailer shape and the file's SHA-256),
// and the reopening of one verified before.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/journal/segment_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

struct RawRecord {
    RecordHeader header;
    std::vector<uint8_t> payload;
};

class SegmentReader {
public:
    SegmentReader() = default;
    SegmentReader(SegmentReader&& other) noexcept;
    SegmentReader& operator=(SegmentReader&& other) noexcept;
    SegmentReader(const SegmentReader&) = delete;
    SegmentReader& operator=(const SegmentReader&) = delete;
    ~SegmentReader() { close(); }

    // Opens the segment and checks its header; the records end at the file's
    // end until the caller sets another end.
    static Result<SegmentReader> open(platform::Fs& fs, platform::Dir dir, std::string_view name);

    // The next record that passes the record checks, none at the end of the
    // records, or CorruptSegment / UnsupportedSegmentVersion.
    Result<std::optional<RawRecord>> next();

    platform::File file() const { return file_; }
    const SegmentHeader& header() const { return header_; }
    uint64_t file_size() const { return file_size_; }
    uint64_t end() const { return end_; }
    void set_end(uint64_t end) { end_ = end; }
    void close();

private:
    // Fills `out` from the records at `offset` (within the end), through a
    // 64 KiB window so a segment is read in few system calls.
    Status read_records(uint64_t offset, std::span<uint8_t> out);

    platform::Fs* fs_ = nullptr;
    platform::File file_;
    SegmentHeader header_;
    uint64_t file_size_ = 0;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_start_ = 0;
};

// What a sealed segment's verification found, enough to read it again
// without hashing it: the file's size and where its records end.
struct SealedSegmentShape {
    uint64_t file_size = 0;
    uint64_t records_end = 0;
};

struct VerifiedSegment {
    SegmentReader reader;  // over the records, which end where the trailer begins
    SegmentTrailer trailer;

    SealedSegmentShape shape() const { return {reader.file_size(), reader.end()}; }
};

// Every sealed-segment check: CorruptSegment, UnsupportedSegmentVersion,
// FileNotFound when absent, or another I/O error.
Result<VerifiedSegment> verify_sealed_segment(platform::Fs& fs, platform::Dir dir, std::string_view name);

// Reopens the sealed segment that begins at `first_slot`, verified whole
// before (at its seal or at the journal's open), without hashing it again.
// Only the file's identity is checked here: its size, its first slot and
// the digest its trailer ends with, which must be `digest`
// (CorruptJournal otherwise); damage to its records is found by each
// record's own checks as the reader reaches it. FileNotFound when absent,
// the header's errors, or another I/O error.
Result<SegmentReader> reopen_verified_segment(platform::Fs& fs, platform::Dir dir, uint64_t first_slot,
                                              const Digest& digest, const SealedSegmentShape& shape);

}  // namespace qv
