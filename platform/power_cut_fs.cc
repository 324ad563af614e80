/*
 * Wraps the real POSIX file layer with a model of what would survive a power cut, for tests that
 * inject faults into durable write sequences. Every public call takes the mutex, checks the
 * handle, counts mutating calls in next_op and then forwards to the real layer. Syncs copy current
 * file content or directory listings into the durable maps, keyed by inode. power_cut wipes the
 * real tree, rebuilds it from those maps and rescans, so the result becomes the new durable
 * baseline. Pins keep every modelled inode open so its number cannot be reused.
 */
#include "platform/power_cut_fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace qv::platform {
namespace {

Fs& real() { return posix_fs(); }

// A lone "/" is kept, so "/a//" becomes "/a" and "/" stays "/".
std::string strip_trailing_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Anything that is not a regular file, directory or symlink maps to Other, which restore_tree
// never recreates.
FileKind kind_of(mode_t m) {
    if (S_ISREG(m)) return FileKind::Regular;
    if (S_ISDIR(m)) return FileKind::Directory;
    if (S_ISLNK(m)) return FileKind::Symlink;
    return FileKind::Other;
}

// Closes a descriptor the double opened for itself when it goes out of scope.
struct Closer {
    Handle h;
    ~Closer() { real().close(h); }
};

}  // namespace

// rescan needs mu_ held like every other caller; its failure is kept in broken_ and returned by
// later calls instead of being thrown.
PowerCutFs::PowerCutFs(std::string root) : root_(strip_trailing_slashes(std::move(root))) {
    std::lock_guard<std::mutex> hold(mu_);
    broken_ = rescan();
}

PowerCutFs::~PowerCutFs() { release_pins(); }

uint64_t PowerCutFs::op_count() const {
    std::lock_guard<std::mutex> hold(mu_);
    return ops_;
}

void PowerCutFs::fail_at(uint64_t op_index, Error error) {
    std::lock_guard<std::mutex> hold(mu_);
    fail_at_ = std::make_pair(op_index, error);
}

void PowerCutFs::crash_at(uint64_t op_index) {
    std::lock_guard<std::mutex> hold(mu_);
    crash_at_ = op_index;
}

void PowerCutFs::clear_faults() {
    std::lock_guard<std::mutex> hold(mu_);
    fail_at_.reset();
    crash_at_.reset();
}

// The counter advances even when the call is refused. For example, after crash_at(3), calls 0 to 2
// pass, and 3 and every later one fail until a cut clears crash_at_. The fail_at_ fault is
// one-shot and is dropped once it fires.
Status PowerCutFs::next_op() {
    uint64_t index = ops_++;
    if (crash_at_ && index >= *crash_at_) return fail(Error::InputOutput);
    if (fail_at_ && fail_at_->first == index) {
        Error e = fail_at_->second;
        fail_at_.reset();
        return fail(e);
    }
    return ok();
}

// Handles missing from handles_ were not given out by this double; handles marked true were
// invalidated by a power cut.
Status PowerCutFs::usable(Handle h) const {
    if (!broken_) return broken_;
    auto it = handles_.find(h.fd);
    if (it == handles_.end()) return fail(Error::Unexpected);
    if (it->second) return fail(Error::InputOutput);
    return ok();
}

Result<ino_t> PowerCutFs::inode_of(int fd) const {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(Error::Unexpected);
    return st.st_ino;
}

// Pinning is keyed by inode, so a second name for an already pinned inode opens nothing new.
Status PowerCutFs::pin(int at, const std::string& name, ino_t ino, bool follow) {
    if (pins_.contains(ino)) return ok();
    int fd = ::openat(at, name.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return fail(Error::Unexpected);
    pins_.emplace(ino, fd);
    return ok();
}

// On any failure the freshly opened descriptor is closed here, so the caller never holds an
// untracked handle.
Result<Handle> PowerCutFs::track(Result<Handle> opened) {
    if (!opened) return opened;
    auto ino = inode_of(opened->fd);
    if (!ino) {
        real().close(*opened);
        return fail(ino.error());
    }
    // The magic link of the descriptor reaches the very inode, even when the
    // name it was opened by is a symbolic link.
    std::string self = "/proc/self/fd/" + std::to_string(opened->fd);
    if (Status st = pin(AT_FDCWD, self, *ino, true); !st) {
        real().close(*opened);
        return fail(st.error());
    }
    // false means the handle is live; power_cut flips every entry to true.
    handles_[opened->fd] = false;
    return opened;
}

Result<PowerCutFs::Listing> PowerCutFs::read_listing(Dir d) const {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, real().list(d));
    Listing out;
    for (const std::string& name : names) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW records a symlink as itself, not its target. A name removed between
        // list and fstatat is skipped rather than treated as an error.
        if (::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fail(Error::Unexpected);
        }
        // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
        // bits.
        out[name] = Entry{st.st_ino, kind_of(st.st_mode), uint32_t(st.st_mode & 07777)};
    }
    return out;
}

Result<std::vector<uint8_t>> PowerCutFs::read_all(File f) const {
    QV_ASSIGN_OR_RETURN(FileInfo info, real().stat(f));
    // The buffer is sized from stat and then shrunk to what pread returned, in case the file
    // shrank in between.
    std::vector<uint8_t> data(info.size);
    QV_ASSIGN_OR_RETURN(size_t n, real().pread(f, 0, data));
    data.resize(n);
    return data;
}

Status PowerCutFs::adopt_entry(Dir parent, const std::string& name, const Entry& e) {
    // Content already in durable_data_ is not read again, so a file synced earlier keeps its
    // synced bytes even if a later sync_dir adopts its name. The same holds for a directory that
    // already has a listing.
    if (e.kind == FileKind::Regular && !durable_data_.contains(e.ino)) {
        QV_ASSIGN_OR_RETURN(File f, real().open_at(parent, name, OpenFlags{}));
        Closer c{f};
        QV_ASSIGN_OR_RETURN(durable_data_[e.ino], read_all(f));
    } else if (e.kind == FileKind::Directory && !durable_entries_.contains(e.ino)) {
        QV_ASSIGN_OR_RETURN(Dir sub, real().open_dir_at(parent, name, false));
        Closer c{sub};
        QV_TRY(adopt_tree(sub, e.ino));
    }
    // Every adopted entry is pinned, including symlinks and special files, which have no content
    // or listing recorded.
    return pin(parent.fd, name, e.ino);
}

Status PowerCutFs::adopt_tree(Dir d, ino_t ino) {
    QV_ASSIGN_OR_RETURN(Listing listing, read_listing(d));
    // The listing is stored before recursing, so adopt_entry sees this directory as known if it
    // reappears below.
    durable_entries_[ino] = listing;
    for (const auto& [name, e] : listing) QV_TRY(adopt_entry(d, name, e));
    return ok();
}

void PowerCutFs::release_pins() {
    for (auto& [ino, fd] : pins_) ::close(fd);
    pins_.clear();
}

// Rebuilds the whole model from the real tree under root_. It opens root with create set, so a
// missing root is made here. All earlier pins and created marks are discarded first.
Status PowerCutFs::rescan() {
    release_pins();
    durable_entries_.clear();
    durable_data_.clear();
    created_.clear();
    QV_ASSIGN_OR_RETURN(Dir root, real().open_dir_path(root_, true));
    Closer c{root};
    QV_ASSIGN_OR_RETURN(root_ino_, inode_of(root.fd));
    QV_TRY(pin(AT_FDCWD, root_, root_ino_, true));
    return adopt_tree(root, root_ino_);
}

Status PowerCutFs::remove_tree_contents(Dir d) {
    QV_ASSIGN_OR_RETURN(std::vector<std::string> names, real().list(d));
    for (const std::string& name : names) {
        QV_ASSIGN_OR_RETURN(FileInfo info, real().stat_at(d, name));
        if (info.kind == FileKind::Directory) {
            QV_ASSIGN_OR_RETURN(Dir sub, real().open_dir_at(d, name, false));
            // The subdirectory is closed before its status is checked, so a failure deep in the
            // tree leaks no descriptor. rmdir only runs once its contents are gone.
            Status st = remove_tree_contents(sub);
            real().close(sub);
            QV_TRY(st);
            QV_TRY(real().rmdir(d, name));
        } else {
            QV_TRY(real().unlink(d, name));
        }
    }
    return ok();
}

// Inodes whose directory was never synced have no listing and come back empty. on_path holds the
// directories on the current recursion path, so a listing that names one of them is not descended
// into again.
Status PowerCutFs::restore_tree(Dir d, ino_t ino, std::unordered_set<ino_t>& on_path) {
    auto it = durable_entries_.find(ino);
    if (it == durable_entries_.end()) return ok();
    on_path.insert(ino);
    for (const auto& [name, e] : it->second) {
        if (e.kind == FileKind::Regular) {
            OpenFlags create;
            create.write = true;
            create.create = true;
            // The tree was emptied first, so an exclusive create must succeed. A file with no
            // durable data is left empty.
            create.exclusive = true;
            create.mode = e.mode;
            QV_ASSIGN_OR_RETURN(File f, real().open_at(d, name, create));
            Closer c{f};
            auto data = durable_data_.find(e.ino);
            if (data != durable_data_.end()) QV_TRY(real().pwrite(f, 0, data->second));
            // fchmod runs after creation because the create mode is reduced by the process umask.
            if (::fchmod(f.fd, mode_t(e.mode)) != 0) return fail(Error::Unexpected);
        } else if (e.kind == FileKind::Directory && !on_path.contains(e.ino)) {
            QV_TRY(real().mkdir(d, name, e.mode));
            QV_ASSIGN_OR_RETURN(Dir sub, real().open_dir_at(d, name, false));
            Closer c{sub};
            if (::fchmod(sub.fd, mode_t(e.mode)) != 0) return fail(Error::Unexpected);
            QV_TRY(restore_tree(sub, e.ino, on_path));
        }
    }
    on_path.erase(ino);
    return ok();
}

Status PowerCutFs::power_cut() {
    std::lock_guard<std::mutex> hold(mu_);
    // The broken_ check runs before any state changes. Handles are invalidated before the rebuild,
    // so a failure partway still leaves every old handle refused.
    if (!broken_) return broken_;
    for (auto& [fd, stale] : handles_) stale = true;
    fail_at_.reset();
    crash_at_.reset();
    QV_ASSIGN_OR_RETURN(Dir root, real().open_dir_path(root_, false));
    Closer c{root};
    QV_TRY(remove_tree_contents(root));
    std::unordered_set<ino_t> on_path;
    QV_TRY(restore_tree(root, root_ino_, on_path));
    return rescan();
}

Result<Dir> PowerCutFs::open_dir_path(std::string_view path, bool create) {
    std::lock_guard<std::mutex> hold(mu_);
    if (!broken_) return fail(broken_.error());
    // For example, with root "/t" the path "/t/a//b/" yields rel "a//b" and the components "a",
    // "", "b". The empty one is skipped.
    std::string p = strip_trailing_slashes(std::string(path));
    std::string rel;
    if (p != root_) {
        if (!p.starts_with(root_ + "/")) return fail(Error::Unexpected);
        rel = p.substr(root_.size() + 1);
    }
    QV_ASSIGN_OR_RETURN(Dir cur, real().open_dir_path(root_, false));
    size_t pos = 0;
    while (pos < rel.size()) {
        size_t end = rel.find('/', pos);
        if (end == std::string::npos) end = rel.size();
        std::string comp = rel.substr(pos, end - pos);
        pos = end + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            real().close(cur);
            return fail(Error::Unexpected);
        }
        // Intermediate directories are closed as soon as the next one opens, and only the final
        // one is tracked. An empty rel tracks root itself.
        auto next = open_dir_at_locked(cur, comp, create, 0700);
        real().close(cur);
        if (!next) return fail(next.error());
        cur = *next;
    }
    return track(cur);
}

Result<Dir> PowerCutFs::open_dir_at_locked(Dir parent, std::string_view name, bool create,
                                           uint32_t mode) {
    auto d = real().open_dir_at(parent, name, false);
    // Creation is attempted only when the directory is missing. Any other open error is returned
    // unchanged.
    if (d || !create || d.error() != Error::FileNotFound) return d;
    Status made = mkdir_locked(parent, name, mode);
    // PathAlreadyExists is accepted, so a directory that appeared between the open and the mkdir
    // is simply opened. The parent is then synced so the new name is durable, which counts as a
    // second mutating operation.
    if (!made && made.error() != Error::PathAlreadyExists) return fail(made.error());
    QV_TRY(sync_dir_locked(parent));
    return real().open_dir_at(parent, name, false);
}

Result<Dir> PowerCutFs::open_dir_at(Dir parent, std::string_view name, bool create,
                                    uint32_t mode) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(parent));
    return track(open_dir_at_locked(parent, name, create, mode));
}

Result<File> PowerCutFs::open_at(Dir dir, std::string_view name, const OpenFlags& flags) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    // The operation is counted before anything touches the disk, so an injected failure leaves no
    // trace.
    if (flags.create || flags.truncate) QV_TRY(next_op());
    bool existed = true;
    if (flags.create) {
        auto info = real().stat_at(dir, name);
        // A stat error other than FileNotFound is treated as existing, so the file is not marked
        // as created.
        existed = info || info.error() != Error::FileNotFound;
    }
    QV_ASSIGN_OR_RETURN(File f, track(real().open_at(dir, name, flags)));
    if (!existed) {
        auto ino = inode_of(f.fd);
        // Marking the inode makes a later sync_dir pin it instead of adopting its current content
        // as durable.
        if (ino) created_.insert(*ino);
    }
    return f;
}

void PowerCutFs::close(Handle h) {
    std::lock_guard<std::mutex> hold(mu_);
    // Only descriptors the double gave out are closed; anything else may
    // belong to someone else by now.
    if (handles_.erase(h.fd) != 0) real().close(h);
}

Result<size_t> PowerCutFs::pread(File f, uint64_t offset, std::span<uint8_t> out) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    return real().pread(f, offset, out);
}

Status PowerCutFs::pwrite(File f, uint64_t offset, std::span<const uint8_t> data) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    QV_TRY(next_op());
    return real().pwrite(f, offset, data);
}

Status PowerCutFs::truncate(File f, uint64_t size) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    QV_TRY(next_op());
    return real().truncate(f, size);
}

// The real sync is never called: what survives a cut is what the model says,
// and skipping the disk flush keeps fault walks fast.
Status PowerCutFs::sync_file_locked(File f) {
    // The snapshot is whatever read_all sees now, covering every write since the last sync whether
    // made through this handle or not.
    QV_ASSIGN_OR_RETURN(ino_t ino, inode_of(f.fd));
    QV_ASSIGN_OR_RETURN(durable_data_[ino], read_all(f));
    // Once synced, the file stops being created, so a later sync_dir of its directory adopts it;
    // its data is not reread because it is already durable.
    created_.erase(ino);
    return ok();
}

Status PowerCutFs::sync(File f) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    QV_TRY(next_op());
    return sync_file_locked(f);
}

Status PowerCutFs::datasync(File f) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    QV_TRY(next_op());
    return sync_file_locked(f);
}

Status PowerCutFs::sync_dir_locked(Dir d) {
    // The operation is counted first, so an injected failure records nothing.
    QV_TRY(next_op());
    QV_ASSIGN_OR_RETURN(ino_t ino, inode_of(d.fd));
    QV_ASSIGN_OR_RETURN(Listing listing, read_listing(d));
    for (const auto& [name, e] : listing) {
        // Whatever appeared without the double seeing it created is taken
        // as durable; what it created keeps only what was synced.
        if (created_.contains(e.ino)) {
            QV_TRY(pin(d.fd, name, e.ino));
        } else {
            QV_TRY(adopt_entry(d, name, e));
        }
    }
    durable_entries_[ino] = std::move(listing);
    // The directory now has a durable listing, so a parent's sync_dir adopts it rather than merely
    // pinning it.
    created_.erase(ino);
    return ok();
}

Status PowerCutFs::sync_dir(Dir d) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(d));
    return sync_dir_locked(d);
}

Result<FileInfo> PowerCutFs::stat(File f) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    return real().stat(f);
}

Result<FileInfo> PowerCutFs::stat_at(Dir dir, std::string_view name) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    return real().stat_at(dir, name);
}

Status PowerCutFs::rename(Dir from_dir, std::string_view from, Dir to_dir, std::string_view to) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(from_dir));
    QV_TRY(usable(to_dir));
    QV_TRY(next_op());
    return real().rename(from_dir, from, to_dir, to);
}

Status PowerCutFs::rename_noreplace(Dir from_dir, std::string_view from, Dir to_dir,
                                    std::string_view to) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(from_dir));
    QV_TRY(usable(to_dir));
    QV_TRY(next_op());
    return real().rename_noreplace(from_dir, from, to_dir, to);
}

Status PowerCutFs::unlink(Dir dir, std::string_view name) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    QV_TRY(next_op());
    return real().unlink(dir, name);
}

Status PowerCutFs::rmdir(Dir dir, std::string_view name) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    QV_TRY(next_op());
    return real().rmdir(dir, name);
}

// No lock is taken here, so the caller must hold mu_; open_dir_at_locked relies on this.
Status PowerCutFs::mkdir_locked(Dir dir, std::string_view name, uint32_t mode) {
    QV_TRY(next_op());
    QV_TRY(real().mkdir(dir, name, mode));
    std::string n(name);
    struct stat st;
    // The new directory is looked up by name without following links to learn its inode for
    // created_ and the pin.
    if (::fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(Error::Unexpected);
    created_.insert(st.st_ino);
    return pin(dir.fd, n, st.st_ino);
}

Status PowerCutFs::mkdir(Dir dir, std::string_view name, uint32_t mode) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    return mkdir_locked(dir, name, mode);
}

Result<std::vector<std::string>> PowerCutFs::list(Dir dir) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(dir));
    return real().list(dir);
}

Status PowerCutFs::try_lock_exclusive(File f) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    return real().try_lock_exclusive(f);
}

Status PowerCutFs::unlock(File f) {
    std::lock_guard<std::mutex> hold(mu_);
    QV_TRY(usable(f));
    return real().unlock(f);
}

}  // namespace qv::platform
