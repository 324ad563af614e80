/*
 * Implements the data directory's lifetime and its startup checks. Opening creates the directory
 * and holds its descriptor, lock takes LOCK, and the probe tests renaming over an open file. Moves
 * hand the descriptors over and leave the source with invalid handles, so its destructor closes
 * nothing. The legacy check and temporary-file removal are separate steps that work on an opened
 * directory.
 */
#include "engine/store/data_dir.h"

#include <string>
#include <utility>
#include <vector>

namespace qv {

using platform::Dir;
using platform::File;
using platform::FileKind;
using platform::Fs;
using platform::OpenFlags;

// Only the handles are taken from `other`. Its `fs_` pointer is copied and stays set.
DataDir::DataDir(DataDir&& other) noexcept
    : fs_(other.fs_), root_(std::exchange(other.root_, Dir{})),
      lock_(std::exchange(other.lock_, File{})) {}

DataDir& DataDir::operator=(DataDir&& other) noexcept {
    if (this != &other) {
        // This object's own lock and directory are released before it takes the other's handles.
        close();
        fs_ = other.fs_;
        root_ = std::exchange(other.root_, Dir{});
        lock_ = std::exchange(other.lock_, File{});
    }
    return *this;
}

Status DataDir::lock() {
    OpenFlags flags;
    flags.write = true;
    flags.create = true;
    QV_ASSIGN_OR_RETURN(File f, fs_->open_at(root_, data_dir_name::kLock, flags));
    if (Status st = fs_->try_lock_exclusive(f); !st) {
        // Closing our own descriptor leaves the other holder's lock alone:
        // flock locks belong to the open file description that took them.
        fs_->close(f);
        // WouldBlock, meaning another holder has the lock, becomes NodeLocked. Every other lock
        // error passes through unchanged.
        return fail(st.error() == Error::WouldBlock ? Error::NodeLocked : st.error());
    }
    lock_ = f;
    return ok();
}

void DataDir::close() {
    if (lock_.valid()) {
        (void)fs_->unlock(lock_);
        fs_->close(lock_);
        lock_ = File{};
    }
    if (root_.valid()) {
        fs_->close(root_);
        root_ = Dir{};
    }
}

Result<DataDir> open_data_dir(Fs& fs, std::string_view path) {
    QV_ASSIGN_OR_RETURN(Dir root, fs.open_dir_path(path, true));
    return DataDir(fs, root);
}

Status probe_durability(const DataDir& dir) {
    Fs& fs = dir.fs();
    Dir root = dir.root();
    (void)fs.unlink(root, data_dir_name::kProbeHeld);
    (void)fs.unlink(root, data_dir_name::kProbeSpare);
    OpenFlags create;
    create.write = true;
    create.create = true;
    QV_ASSIGN_OR_RETURN(File held, fs.open_at(root, data_dir_name::kProbeHeld, create));
    auto spare = fs.open_at(root, data_dir_name::kProbeSpare, create);
    if (!spare) {
        fs.close(held);
        (void)fs.unlink(root, data_dir_name::kProbeHeld);
        return fail(spare.error());
    }
    fs.close(*spare);
    // This is the case being tested: `spare` is renamed over `held` while `held` is still open.
    Status moved = fs.rename(root, data_dir_name::kProbeSpare, root, data_dir_name::kProbeHeld);
    // When the rename fails, `spare` still exists under its own name and is removed here.
    if (!moved) (void)fs.unlink(root, data_dir_name::kProbeSpare);
    fs.close(held);
    (void)fs.unlink(root, data_dir_name::kProbeHeld);
    // Any rename failure is reported as UnsupportedDurabilityPlatform, whatever its cause.
    if (!moved) return fail(Error::UnsupportedDurabilityPlatform);
    return ok();
}

Result<DataDir> open_and_lock_data_dir(Fs& fs, std::string_view path) {
    QV_ASSIGN_OR_RETURN(DataDir dir, open_data_dir(fs, path));
    QV_TRY(dir.lock());
    QV_TRY(probe_durability(dir));
    return dir;
}

Status check_legacy_layout(const DataDir& dir) {
    for (std::string_view name : {data_dir_name::kLegacyCurrent, data_dir_name::kLegacyFirstLog}) {
        auto info = dir.fs().stat_at(dir.root(), name);
        // Any entry found under either name refuses the open, whatever its kind. Only FileNotFound
        // lets the check go on, and any other stat error is returned as it is.
        if (info) return fail(Error::UnsupportedLegacyFormat);
        if (info.error() != Error::FileNotFound) return fail(info.error());
    }
    return ok();
}

bool is_temporary_name(std::string_view name) {
    // For example, "0123456789abcdef" matches, while "0123456789ABCDEF" or a 15-digit name does
    // not.
    if (name.size() != 16) return false;
    for (char c : name) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

Status remove_temporary_files(Fs& fs, Dir dir) {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, fs.list(dir));
    for (const std::string& name : names) {
        if (!is_temporary_name(name)) continue;
        auto info = fs.stat_at(dir, name);
        // An entry that disappears between listing and stat is skipped. Any other stat error stops
        // the removal.
        if (!info) {
            if (info.error() == Error::FileNotFound) continue;
            return fail(info.error());
        }
        // Directories and other non-regular entries with a temporary name are left in place.
        if (info->kind != FileKind::Regular) continue;
        if (Status st = fs.unlink(dir, name); !st && st.error() != Error::FileNotFound) return st;
    }
    return ok();
}

}  // namespace qv
