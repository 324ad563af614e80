#include "engine/store/durable_file.h"

#include <array>
#include <string>

#include "platform/random.h"
#include "util/hex.h"

namespace qv {
namespace {

using platform::Dir;
using platform::File;
using platform::Fs;
using platform::OpenFlags;

// Scratch name of a durable delete, one per directory.
constexpr std::string_view kDeletedName = ".QV-DELETED";

Result<std::string> random_temporary_name() {
    std::array<uint8_t, 8> b;
    QV_TRY(platform::random_bytes(b));
    return hex_bytes_in_order(b);
}

// Creates the temporary file, fills and syncs it. On failure the temporary
// file is closed and removed; on success it is closed and its name returned.
Result<std::string> write_temporary(Fs& fs, Dir dir, std::span<const uint8_t> bytes) {
    QV_ASSIGN_OR_RETURN(std::string tmp, random_temporary_name());
    OpenFlags create;
    create.write = true;
    create.create = true;
    create.exclusive = true;
    QV_ASSIGN_OR_RETURN(File f, fs.open_at(dir, tmp, create));
    Status st = fs.pwrite(f, 0, bytes);
    if (st) st = fs.sync(f);
    fs.close(f);
    if (!st) {
        (void)fs.unlink(dir, tmp);
        return fail(st.error());
    }
    return tmp;
}

Status open_and_sync(Fs& fs, Dir dir, std::string_view name, bool write) {
    OpenFlags flags;
    flags.write = write;
    QV_ASSIGN_OR_RETURN(File f, fs.open_at(dir, name, flags));
    Status st = fs.sync(f);
    fs.close(f);
    return st;
}

}  // namespace

Status write_file_durably(Fs& fs, Dir dir, std::string_view name, std::span<const uint8_t> bytes) {
    QV_ASSIGN_OR_RETURN(std::string tmp, write_temporary(fs, dir, bytes));
    // The data is synced before the rename, so the name never points at a
    // file whose content could still be lost.
    if (Status st = fs.rename(dir, tmp, dir, name); !st) {
        (void)fs.unlink(dir, tmp);
        return st;
    }
    // From here the new content is in place; an error still reports that the
    // replacement is not yet known to be durable.
    QV_TRY(open_and_sync(fs, dir, name, true));
    // The rename itself survives a power cut only once the directory is synced.
    return fs.sync_dir(dir);
}

Status delete_file_durably(Fs& fs, Dir dir, std::string_view name) {
    (void)fs.unlink(dir, kDeletedName);
    if (Status st = fs.rename(dir, name, dir, kDeletedName); !st) {
        if (st.error() == Error::FileNotFound) return ok();
        return st;
    }
    QV_TRY(open_and_sync(fs, dir, kDeletedName, false));
    (void)fs.unlink(dir, kDeletedName);
    // The rename away from `name` is what must survive; only a directory sync
    // makes it durable.
    return fs.sync_dir(dir);
}

Status move_noreplace_durably(Fs& fs, Dir from_dir, std::string_view from, Dir to_dir,
                              std::string_view to) {
    QV_TRY(fs.rename_noreplace(from_dir, from, to_dir, to));
    QV_TRY(fs.sync_dir(to_dir));
    if (from_dir.fd != to_dir.fd) QV_TRY(fs.sync_dir(from_dir));
    return ok();
}

Result<std::vector<uint8_t>> read_small_file(Fs& fs, Dir dir, std::string_view name,
                                             size_t limit) {
    QV_ASSIGN_OR_RETURN(File f, fs.open_at(dir, name, OpenFlags{}));
    // Read in pieces and stop one byte past the limit, so a huge file never
    // costs more memory than the limit allows.
    std::vector<uint8_t> out;
    constexpr size_t kChunk = 4096;
    for (;;) {
        size_t remaining = limit - out.size();
        size_t want = remaining < kChunk ? remaining + 1 : kChunk;
        size_t at = out.size();
        out.resize(at + want);
        auto n = fs.pread(f, at, std::span<uint8_t>(out.data() + at, want));
        if (!n) {
            fs.close(f);
            return fail(n.error());
        }
        out.resize(at + *n);
        if (out.size() > limit) {
            fs.close(f);
            return fail(Error::StreamTooLong);
        }
        if (*n < want) break;
    }
    fs.close(f);
    return out;
}

}  // namespace qv
