// Durable replacement and removal of small control files. Linux makes a
// rename, create or unlink durable only once the containing directory is
// synced, so both operations end with a directory sync; no caller can forget.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// Replaces `name` in `dir` with exactly `bytes`: temporary file with a random
// 16-hex name, write, sync, close, rename over the target, reopen and sync the
// target, sync the directory. A failure before the rename leaves the target
// as it was and removes the temporary file.
Status write_file_durably(platform::Fs& fs, platform::Dir dir, std::string_view name,
                          std::span<const uint8_t> bytes);

// Removes `name` from `dir` durably; a missing file counts as removed.
Status delete_file_durably(platform::Fs& fs, platform::Dir dir, std::string_view name);

// Moves `from` to `to` only when `to` does not exist yet, then syncs the
// target directory (and the source directory when it is another one).
// PathAlreadyExists when `to` exists: both files stay as they were.
Status move_noreplace_durably(platform::Fs& fs, platform::Dir from_dir, std::string_view from,
                              platform::Dir to_dir, std::string_view to);

// Reads a whole small control file. FileNotFound when absent; StreamTooLong
// when it is longer than `limit` bytes.
Result<std::vector<uint8_t>> read_small_file(platform::Fs& fs, platform::Dir dir,
                                             std::string_view name, size_t limit);

}  // namespace qv
