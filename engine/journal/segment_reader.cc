/*
 * Reads journal segment files. SegmentReader opens a file and decodes its header, then next()
 * walks records from offset 64 up to an end offset. It reads through a cached window of up to 64
 * KiB and checks each record's header and CRC. verify_sealed_segment checks a sealed file's
 * trailer and full SHA-256, then limits the reader to the record area. reopen_verified_segment
 * checks only against a size, record end and digest already known. A reader owns its file handle,
 * and moving transfers it.
 */
#include "engine/journal/segment_reader.h"

#include <algorithm>

#include "util/hash.h"
#include "util/le.h"

namespace qv {

namespace {
constexpr size_t kReadChunk = 65536;
}  // namespace

SegmentReader::SegmentReader(SegmentReader&& o) noexcept { *this = std::move(o); }

SegmentReader& SegmentReader::operator=(SegmentReader&& o) noexcept {
    if (this != &o) {
        // Closes this reader's own file before taking the other's; the source is left without a
        // file, so closing it later does nothing.
        close();
        fs_ = o.fs_;
        file_ = o.file_;
        header_ = o.header_;
        file_size_ = o.file_size_;
        position_ = o.position_;
        end_ = o.end_;
        window_ = std::move(o.window_);
        window_start_ = o.window_start_;
        o.file_ = {};
        o.window_.clear();
    }
    return *this;
}

void SegmentReader::close() {
    if (file_.valid()) fs_->close(file_);
    file_ = {};
}

Result<SegmentReader> SegmentReader::open(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    platform::OpenFlags flags;
    // Symbolic links are not followed when opening a segment.
    flags.nofollow = true;
    QV_ASSIGN_OR_RETURN(platform::File file, fs.open_at(dir, name, flags));
    SegmentReader r;
    r.fs_ = &fs;
    r.file_ = file;
    QV_ASSIGN_OR_RETURN(platform::FileInfo info, fs.stat(file));
    r.file_size_ = info.size;
    std::array<uint8_t, kSegmentHeaderSize> bytes;
    QV_ASSIGN_OR_RETURN(size_t n, fs.pread(file, 0, bytes));
    // A short read hands decode_segment_header fewer than 64 bytes, which it reports as
    // CorruptSegment.
    QV_ASSIGN_OR_RETURN(r.header_, decode_segment_header(std::span<const uint8_t>(bytes.data(), n)));
    r.position_ = kSegmentHeaderSize;
    // The reader runs to the file's end until set_end narrows it, for example to exclude a
    // trailer.
    r.end_ = r.file_size_;
    return r;
}

Status SegmentReader::read_records(uint64_t offset, std::span<uint8_t> out) {
    // Serves the request from the cached window when it lies wholly inside it. Otherwise the
    // window is refilled with up to 64 KiB from the requested offset, capped at end_. Example: a
    // window at 64 holding 65536 bytes covers 64..65599, so a 32-byte request at 65590 refills
    // from 65590.
    if (offset < window_start_ || offset + out.size() > window_start_ + window_.size()) {
        window_.resize(size_t(std::min<uint64_t>(kReadChunk, end_ - offset)));
        window_start_ = offset;
        QV_ASSIGN_OR_RETURN(size_t n, fs_->pread(file_, offset, window_));
        window_.resize(n);
        if (n < out.size()) return fail(Error::CorruptSegment);
    }
    std::copy_n(window_.begin() + ptrdiff_t(offset - window_start_), out.size(), out.begin());
    return ok();
}

Result<std::optional<RawRecord>> SegmentReader::next() {
    // Reaching end_ exactly is a clean end, returned as an empty optional.
    if (position_ >= end_) return std::optional<RawRecord>();
    // A partial header at the end counts as corruption, not as the end.
    if (end_ - position_ < kRecordHeaderSize) return fail(Error::CorruptSegment);
    std::array<uint8_t, kRecordHeaderSize> head;
    QV_TRY(read_records(position_, head));
    QV_ASSIGN_OR_RETURN(RecordHeader h, decode_record_header(head));
    // The payload must also fit before end_, so a record cannot run into the trailer.
    if (h.payload_length > end_ - position_ - kRecordHeaderSize) return fail(Error::CorruptSegment);
    RawRecord rec;
    rec.header = h;
    rec.payload.resize(h.payload_length);
    QV_TRY(read_records(position_ + kRecordHeaderSize, rec.payload));
    if (!record_crc_matches(head, rec.payload)) return fail(Error::CorruptSegment);
    // The position advances only after the CRC matches, so a failed call leaves it on the bad
    // record.
    position_ += kRecordHeaderSize + h.payload_length;
    return std::optional<RawRecord>(std::move(rec));
}

Result<VerifiedSegment> verify_sealed_segment(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    QV_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(fs, dir, name));
    platform::File file = reader.file();
    uint64_t size = reader.file_size();
    // Past the open, a read that fails is as bad as a wrong byte.
    auto read_exact = [&](uint64_t offset, std::span<uint8_t> out) -> Status {
        auto n = fs.pread(file, offset, out);
        if (!n || *n != out.size()) return fail(Error::CorruptSegment);
        return ok();
    };
    if (size < kMinSealedSegmentSize) return fail(Error::CorruptSegment);
    uint8_t tail[4];
    QV_TRY(read_exact(size - 4, tail));
    uint32_t length = get_u32(tail);
    // The length must lie within trailer bounds and leave room for the 64-byte header. Example: a
    // 10000-byte file with a 116-byte trailer (two index entries) has its trailer read from 9884.
    if (length < kTrailerFixedSize || length > kMaxTrailerSize || length + kSegmentHeaderSize > size) {
        return fail(Error::CorruptSegment);
    }
    std::vector<uint8_t> trailer_bytes(length);
    QV_TRY(read_exact(size - length, trailer_bytes));
    QV_ASSIGN_OR_RETURN(SegmentTrailer trailer, decode_trailer(trailer_bytes));

    // The digest covers everything but its own 32 bytes and the length field.
    uint64_t covered = size - kTrailerDigestTailSize;
    Sha256 hash;
    std::vector<uint8_t> chunk(kReadChunk);
    // Continuing the example, the first 9964 bytes are hashed in chunks of up to 64 KiB.
    for (uint64_t at = 0; at < covered;) {
        size_t want = size_t(std::min<uint64_t>(chunk.size(), covered - at));
        std::span<uint8_t> part(chunk.data(), want);
        QV_TRY(read_exact(at, part));
        hash.update(part);
        at += want;
    }
    if (hash.finish() != trailer.digest) return fail(Error::CorruptSegment);
    // Records end where the trailer starts, so next() never parses trailer bytes.
    reader.set_end(size - length);
    return VerifiedSegment{std::move(reader), std::move(trailer)};
}

Result<SegmentReader> reopen_verified_segment(platform::Fs& fs, platform::Dir dir, uint64_t first_slot,
                                              const Digest& digest, const SealedSegmentShape& shape) {
    QV_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(fs, dir, segment_file_name(first_slot)));
    // The file is not rehashed here. The header's first slot, the exact size and the record end
    // are checked, then the stored digest is compared with the one already known.
    if (reader.header().first_slot != first_slot || reader.file_size() != shape.file_size ||
        shape.records_end < kSegmentHeaderSize || shape.file_size < shape.records_end + kTrailerDigestTailSize) {
        return fail(Error::CorruptJournal);
    }
    // The trailer's digest sits before its 4-byte length, at the file's end.
    Digest found;
    auto n = fs.pread(reader.file(), shape.file_size - kTrailerDigestTailSize, found);
    // A failed read keeps its own error, while a short read or a different digest becomes
    // CorruptJournal.
    if (!n) return fail(n.error());
    if (*n != found.size() || found != digest) return fail(Error::CorruptJournal);
    reader.set_end(shape.records_end);
    return reader;
}

}  // namespace qv
