// PowerCutFs: a test double of the file layer over a real directory tree. It
// performs every operation on the real files (through PosixFs) and keeps a
// model of what a power cut would leave, so tests can walk a fault or a crash
// through every step of a durable sequence.
//
// The model's rules, deliberately simple:
// - A file's content is durable as it stood at its last sync or datasync.
//   A file never synced has no durable content: after a cut it is empty if
//   its name survives, and gone otherwise.
// - A directory's entries (creates, renames in and out, unlinks, mkdirs) are
//   durable as they stood at that directory's last sync_dir. A directory
//   never synced since it was created keeps no entries after a cut.
// - Files are identified by inode, so a rename carries the file's durable
//   content with it; a rename between two directories that only one of them
//   synced leaves the file in both after a cut.
// - Everything present when the double is constructed is durable, and so is
//   whatever the double finds at a sync_dir that it did not see created (a
//   file some other code wrote behind its back, taken as it then stands).
// - Writes are all or nothing; a failed or injected operation has no effect.
// - Symbolic links and special files are not modelled: a cut drops them.
//
// After power_cut() the real tree holds exactly the durable state, and every
// handle opened through the double is invalid (operations on it fail with
// InputOutput; close() still releases it). Handles that another Fs opened
// are refused with Unexpected.
//
// Mutating operations are counted from 0 in the order they are attempted:
// open_at with create or truncate, mkdir (including those of open_dir_at and
// open_dir_path with create), pwrite, truncate, sync, datasync, sync_dir,
// rename, rename_noreplace, unlink and rmdir. fail_at(n, e) makes operation n
// fail with e; crash_at(n) makes operation n and every later one fail with
// InputOutput until the next power_cut, as a machine that lost power at that
// moment would.
//
// Paths given to open_dir_path must lie inside the root (no ".."). The real
// sync calls are never made: the model alone decides what survives. The double holds one
// descriptor per file and directory it has seen (so inode numbers cannot be
// reused under the model) and a copy of every durable file's content: it is
// meant for test trees of a few thousand small files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/fs.h"

namespace qv::platform {

class PowerCutFs final : public Fs {
public:
    // Creates `root` if missing; everything already under it counts as
    // durable. A failure here is reported by every later operation.
    explicit PowerCutFs(std::string root);
    ~PowerCutFs() override;
    PowerCutFs(const PowerCutFs&) = delete;
    PowerCutFs& operator=(const PowerCutFs&) = delete;

    const std::string& root() const { return root_; }
    // Mutating operations attempted so far.
    uint64_t op_count() const;
    // Operation `op_index` fails with `error`, without effect (once).
    void fail_at(uint64_t op_index, Error error);
    // Operation `op_index` and all later ones fail with InputOutput.
    void crash_at(uint64_t op_index);
    void clear_faults();
    // Reverts the real tree to its durable state (see the rules above),
    // invalidates every open handle and clears the faults. The new tree is
    // durable as a whole.
    Status power_cut();

    Result<Dir> open_dir_path(std::string_view path, bool create) override;
    Result<Dir> open_dir_at(Dir parent, std::string_view name, bool create,
                            uint32_t mode = 0700) override;
    Result<File> open_at(Dir dir, std::string_view name, const OpenFlags& flags) override;
    void close(Handle h) override;
    Result<size_t> pread(File f, uint64_t offset, std::span<uint8_t> out) override;
    Status pwrite(File f, uint64_t offset, std::span<const uint8_t> data) override;
    Status truncate(File f, uint64_t size) override;
    Status sync(File f) override;
    Status datasync(File f) override;
    Status sync_dir(Dir d) override;
    Result<FileInfo> stat(File f) override;
    Result<FileInfo> stat_at(Dir dir, std::string_view name) override;
    Status rename(Dir from_dir, std::string_view from, Dir to_dir, std::string_view to) override;
    Status rename_noreplace(Dir from_dir, std::string_view from, Dir to_dir,
                            std::string_view to) override;
    Status unlink(Dir dir, std::string_view name) override;
    Status rmdir(Dir dir, std::string_view name) override;
    Status mkdir(Dir dir, std::string_view name, uint32_t mode) override;
    Result<std::vector<std::string>> list(Dir dir) override;
    Status try_lock_exclusive(File f) override;
    Status unlock(File f) override;

private:
    struct Entry {
        ino_t ino = 0;
        FileKind kind = FileKind::Other;
        uint32_t mode = 0;
    };
    using Listing = std::map<std::string, Entry>;

    // Counts a mutating operation; the injected error when it must fail.
    Status next_op();
    Status usable(Handle h) const;
    Result<Handle> track(Result<Handle> opened);
    Result<Dir> open_dir_at_locked(Dir parent, std::string_view name, bool create, uint32_t mode);
    Status mkdir_locked(Dir dir, std::string_view name, uint32_t mode);
    Status sync_dir_locked(Dir d);
    Status sync_file_locked(File f);
    // Holds the inode `name` names (a final symbolic link itself unless
    // `follow`), so its number cannot be reused while the model knows it.
    Status pin(int at, const std::string& name, ino_t ino, bool follow = false);
    Result<ino_t> inode_of(int fd) const;
    Result<Listing> read_listing(Dir d) const;
    Result<std::vector<uint8_t>> read_all(File f) const;
    // Takes the whole real tree below the directory as durable.
    Status adopt_tree(Dir d, ino_t ino);
    Status adopt_entry(Dir parent, const std::string& name, const Entry& e);
    Status remove_tree_contents(Dir d);
    Status restore_tree(Dir d, ino_t ino, std::unordered_set<ino_t>& on_path);
    void release_pins();
    Status rescan();

    std::string root_;
    mutable std::mutex mu_;
    Status broken_;
    ino_t root_ino_ = 0;
    uint64_t ops_ = 0;
    std::optional<std::pair<uint64_t, Error>> fail_at_;
    std::optional<uint64_t> crash_at_;
    // Open handles given out, and whether a power cut invalidated them.
    std::unordered_map<int, bool> handles_;
    // One O_PATH descriptor per inode seen, keeping its number from reuse.
    std::unordered_map<ino_t, int> pins_;
    std::unordered_map<ino_t, Listing> durable_entries_;
    std::unordered_map<ino_t, std::vector<uint8_t>> durable_data_;
    // Inodes created through the double that have no durable state yet.
    std::unordered_set<ino_t> created_;
};

}  // namespace qv::platform
