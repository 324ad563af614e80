/*
 * Reads committed frames back out of the WAL and trims the WAL after a failed write.
 * read_wal_frames opens the file and delegates to read_open_wal_frames. That function checks the
 * header's salts against the caller's WalSalt, updates it, bounds the frame count and hands the
 * range to read_frames. read_frames reads frames in batches into one reused buffer, checks each
 * frame's salt copy and appends descriptors and page images. cut_wal_after works on its own write
 * handle, then removes the shm file.
 */
#include "engine/sql/wal_capture.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "engine/store/data_dir.h"

namespace qv {

namespace {

// Big-endian, as the frame header stores the page number and database size.
uint32_t get_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads exactly out.size() bytes at `offset`; TornWal at an early end.
Status read_exact(platform::Fs& fs, platform::File f, uint64_t offset, std::span<uint8_t> out) {
    QV_ASSIGN_OR_RETURN(size_t n, fs.pread(f, offset, out));
    if (n != out.size()) return fail(Error::TornWal);
    return ok();
}

// Frames are read many at a time, one system call for up to this many bytes.
constexpr uint64_t kFrameReadBytes = uint64_t(1) << 20;

Status read_frames(platform::Fs& fs, platform::File wal, uint32_t page_size, uint32_t first, uint32_t end,
                   std::span<const uint8_t, 8> salt, CapturedFrames& out) {
    uint64_t count = end - first;
    uint64_t frame_size = uint64_t(page_size) + kWalFrameHeaderSize;
    // At least one frame per read, even when one frame exceeds 1 MiB; with 4096-byte pages the
    // frame size is 4120 and per_read is 254.
    uint64_t per_read = std::max<uint64_t>(1, kFrameReadBytes / frame_size);
    // Every byte is overwritten, so nothing is zeroed first.
    std::unique_ptr<uint8_t[]> buffer;
    try {
        out.descriptors.resize(count);
        out.images.reserve(count * page_size);
        buffer = std::make_unique_for_overwrite<uint8_t[]>(std::min(count, per_read) * frame_size);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    for (uint64_t done = 0; done < count;) {
        uint64_t frames = std::min(count - done, per_read);
        // Frame k starts after the 32-byte file header, at k times frame_size.
        uint64_t offset = kWalHeaderSize + (first + done) * frame_size;
        QV_TRY(read_exact(fs, wal, offset, std::span(buffer.get(), frames * frame_size)));
        for (uint64_t j = 0; j < frames; j++, done++) {
            const uint8_t* header = buffer.get() + j * frame_size;
            // A frame left over from before a WAL restart carries the old
            // salts and belongs to no transaction of this log.
            if (!std::equal(salt.begin(), salt.end(), header + 8)) return fail(Error::WalSaltMismatch);
            out.descriptors[done] = {get_be32(header), get_be32(header + 4)};
            // Within the reserved capacity: no reallocation.
            out.images.insert(out.images.end(), header + kWalFrameHeaderSize, header + frame_size);
        }
    }
    // read_open_wal_frames refuses an empty range, so back() exists; a database size of zero marks
    // a frame that is not a commit.
    if (out.descriptors.back().database_pages == 0) return fail(Error::NonCommitTail);
    return ok();
}

}  // namespace

Result<platform::File> open_wal_for_capture(platform::Fs& fs, platform::Dir data_dir) {
    platform::OpenFlags flags;
    flags.nofollow = true;
    return fs.open_at(data_dir, data_dir_name::kCurrentDbWal, flags);
}

Result<CapturedFrames> read_open_wal_frames(platform::Fs& fs, platform::File wal, uint32_t page_size,
                                            uint32_t first, uint32_t end, uint64_t max_frames, WalSalt& salt) {
    uint8_t header[kWalHeaderSize];
    QV_TRY(read_exact(fs, wal, 0, header));
    CapturedFrames out;
    std::span<const uint8_t, 8> header_salt(header + 16, 8);
    if (salt.known && !std::equal(header_salt.begin(), header_salt.end(), salt.bytes.begin())) first = 0;
    // The caller's salt is replaced even when the read then fails, so the next call compares
    // against this generation.
    std::copy(header_salt.begin(), header_salt.end(), salt.bytes.begin());
    salt.known = true;
    out.first_frame = first;
    // Both checks come before any allocation; for example, first 10 and end 10 give CaptureLost.
    if (end <= first) return fail(Error::CaptureLost);
    if (end - first > max_frames) return fail(Error::TransactionTooLarge);
    QV_TRY(read_frames(fs, wal, page_size, first, end, header_salt, out));
    return out;
}

Result<CapturedFrames> read_wal_frames(platform::Fs& fs, platform::Dir data_dir, uint32_t page_size,
                                       uint32_t first, uint32_t end, uint64_t max_frames, WalSalt& salt) {
    QV_ASSIGN_OR_RETURN(platform::File wal, open_wal_for_capture(fs, data_dir));
    auto frames = read_open_wal_frames(fs, wal, page_size, first, end, max_frames, salt);
    // The handle is closed on success and on failure alike; the frames or the error pass through.
    fs.close(wal);
    return frames;
}

Status cut_wal_after(platform::Fs& fs, platform::Dir data_dir, uint32_t page_size, const WalSalt& salt,
                     uint32_t frames) {
    platform::OpenFlags flags;
    flags.write = true;
    flags.nofollow = true;
    auto wal = fs.open_at(data_dir, data_dir_name::kCurrentDbWal, flags);
    // Any open error other than a missing file is returned, and nothing is unlinked then.
    if (!wal) return wal.error() == Error::FileNotFound ? ok() : fail(wal.error());
    uint8_t header[kWalHeaderSize];
    Status st = read_exact(fs, *wal, 0, header);
    if (st) {
        bool same = salt.known && std::equal(salt.bytes.begin(), salt.bytes.end(), header + 16);
        // A stale or unknown salt keeps only the header; for example, 3 frames of 4096-byte pages
        // keep 32 + 3 × 4120 = 12392 bytes.
        uint64_t keep = kWalHeaderSize + (same ? uint64_t(frames) : 0) * (uint64_t(page_size) + kWalFrameHeaderSize);
        auto info = fs.stat(*wal);
        if (!info) {
            st = fail(info.error());
        } else if (info->size > keep) {
            st = fs.truncate(*wal, keep);
        }
    } else if (st.error() == Error::TornWal) {
        st = ok();  // no whole header: SQLite ignores such a WAL
    }
    fs.close(*wal);
    // The handle is closed before an error returns; the shm file stays when the truncate failed.
    QV_TRY(st);
    Status shm = fs.unlink(data_dir, data_dir_name::kCurrentDbShm);
    if (!shm && shm.error() != Error::FileNotFound) return shm;
    return ok();
}

}  // namespace qv
