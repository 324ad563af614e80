// Reading a committed transaction's frames back out of current.db-wal, in
// SQLite's WAL layout: a 32-byte file header (salts at bytes 16..23), then
// frames of a 24-byte header (page number, database size after commit, both
// big-endian, then the frame's copy of the salts) and one page image.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/store/payload_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kWalHeaderSize = 32;
inline constexpr uint64_t kWalFrameHeaderSize = 24;

struct WalSalt {
    std::array<uint8_t, 8> bytes{};
    bool known = false;  // false: no capture has read this WAL yet
};

struct CapturedFrames {
    std::vector<PayloadPageDescriptor> descriptors;  // in frame order
    std::vector<uint8_t> images;                     // descriptors.size() x page size
    uint32_t first_frame = 0;                        // where the read began
};

// Frames `first` .. `end` - 1 of the WAL. When the header's salts differ
// from `salt` (a WAL restarted by something other than this capture), the
// read starts at frame 0 instead; `salt` then holds the header's. Errors:
// CaptureLost (nothing new), TornWal (the file ends early), WalSaltMismatch
// (a frame of an older WAL generation), NonCommitTail (the last frame is
// not a commit), TransactionTooLarge (more than `max_frames`, refused before
// any page is read), OutOfMemory, or the file's error.
Result<CapturedFrames> read_wal_frames(platform::Fs& fs, platform::Dir data_dir, uint32_t page_size,
                                       uint32_t first, uint32_t end, uint64_t max_frames, WalSalt& salt);
// The same, from the WAL already open as `wal`.
Result<CapturedFrames> read_open_wal_frames(platform::Fs& fs, platform::File wal, uint32_t page_size,
                                            uint32_t first, uint32_t end, uint64_t max_frames, WalSalt& salt);
// Opens current.db-wal of `data_dir` for reading.
Result<platform::File> open_wal_for_capture(platform::Fs& fs, platform::Dir data_dir);

// Cuts the WAL after its first `frames` frames when its header still carries
// `salt` (after none for another generation), and removes current.db-shm so
// that the next connection rebuilds its index from what is left. Only with
// no connection open: what it removes is a transaction the log never
// decided. A missing WAL is nothing to do.
Status cut_wal_after(platform::Fs& fs, platform::Dir data_dir, uint32_t page_size, const WalSalt& salt,
                     uint32_t frames);

}  // namespace qv
