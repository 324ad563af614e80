// The file layer of the platform: every file and directory operation of the
// system goes through an Fs. Paths are names relative to a held directory
// descriptor, so a data directory moved or replaced underneath an open engine
// cannot redirect its writes. PosixFs is the real implementation; tests swap
// in PowerCutFs (power_cut_fs.h), which can drop unsynced data and entries.
//
// Linux makes a create, rename or unlink durable only once the containing
// directory is synced; sync_dir is that step, and the durable-file helpers
// call it for every caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace qv::platform {

// An open descriptor (file or directory). Owned by whoever opened it; release
// with Fs::close. Every descriptor is opened O_CLOEXEC.
struct Handle {
    int fd = -1;
    bool valid() const { return fd >= 0; }
};
using File = Handle;
using Dir = Handle;

struct OpenFlags {
    bool write = false;      // read-write; otherwise read-only
    bool create = false;     // O_CREAT
    bool exclusive = false;  // O_EXCL: the name must not exist yet
    bool truncate = false;   // O_TRUNC
    bool nofollow = false;   // O_NOFOLLOW | O_NONBLOCK (refuse links, never hang on a FIFO)
    uint32_t mode = 0644;    // permission bits for a created file (umask applies)
};

// A new file only its owner reads: a leftover under the name is an error,
// never overwritten or followed.
inline OpenFlags fresh_private_file() {
    OpenFlags flags;
    flags.write = flags.create = flags.exclusive = flags.nofollow = true;
    flags.mode = 0600;
    return flags;
}

enum class FileKind : uint8_t { Regular, Directory, Symlink, Other };

struct FileInfo {
    uint64_t size = 0;
    FileKind kind = FileKind::Other;
    uint32_t mode = 0;  // permission bits
    uint32_t uid = 0;
};

class Fs {
public:
    virtual ~Fs() = default;

    // Opens a directory by path (absolute, or relative to the working
    // directory). With create, missing components are made with mode 0700.
    virtual Result<Dir> open_dir_path(std::string_view path, bool create) = 0;
    // Opens the directory `name` inside `parent`; with create it is made with
    // `mode` when missing (and the parent synced).
    virtual Result<Dir> open_dir_at(Dir parent, std::string_view name, bool create,
                                    uint32_t mode = 0700) = 0;
    virtual Result<File> open_at(Dir dir, std::string_view name, const OpenFlags& flags) = 0;
    virtual void close(Handle h) = 0;

    // Reads up to out.size() bytes at `offset`, looping over short reads and
    // EINTR; returns the count read (smaller only at end of file).
    virtual Result<size_t> pread(File f, uint64_t offset, std::span<uint8_t> out) = 0;
    // Writes every byte at `offset`, looping over short writes and EINTR.
    virtual Status pwrite(File f, uint64_t offset, std::span<const uint8_t> data) = 0;
    virtual Status truncate(File f, uint64_t size) = 0;
    virtual Status sync(File f) = 0;       // fsync
    virtual Status datasync(File f) = 0;   // fdatasync
    virtual Status sync_dir(Dir d) = 0;    // makes creates, renames and unlinks in d durable
    virtual Result<FileInfo> stat(File f) = 0;
    // Does not follow a final symlink. FileNotFound when the name is absent.
    virtual Result<FileInfo> stat_at(Dir dir, std::string_view name) = 0;

    // Atomic rename, replacing any existing target.
    virtual Status rename(Dir from_dir, std::string_view from, Dir to_dir, std::string_view to) = 0;
    // Rename that never replaces: PathAlreadyExists when the target exists.
    virtual Status rename_noreplace(Dir from_dir, std::string_view from, Dir to_dir,
                                    std::string_view to) = 0;
    virtual Status unlink(Dir dir, std::string_view name) = 0;
    virtual Status rmdir(Dir dir, std::string_view name) = 0;
    virtual Status mkdir(Dir dir, std::string_view name, uint32_t mode) = 0;
    // Names in the directory, without "." and "..", in no particular order.
    virtual Result<std::vector<std::string>> list(Dir dir) = 0;

    // Exclusive lock without waiting (flock: conflicts between descriptors of
    // one process too). WouldBlock when another descriptor holds it.
    virtual Status try_lock_exclusive(File f) = 0;
    virtual Status unlock(File f) = 0;
};

// The process's real file layer. Stateless, so one instance serves everyone.
Fs& posix_fs();

// Whether a file created at `path` (a path of the real file system, relative
// to the working directory or absolute) would land in `dir` or below it:
// links are followed, including a final link that names no file yet. The
// error of the first step that fails, such as FileNotFound for a missing
// folder.
Result<bool> lands_within(std::string_view path, Dir dir);

}  // namespace qv::platform
