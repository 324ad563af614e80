/*
 * Implements the watching layer: each SQLite VFS and file entry point reports its path to the
 * ImageWatchVfs reached through pAppData, then forwards to the default VFS captured at
 * construction. Every file record is a WatchFile header with the default layer's own record right
 * behind it, which is why szOsFile is the sum of both. The targets, flags, counts and exempt
 * thread all sit under one mutex. One condition variable both tells waiters that a thread parked
 * and tells parked threads to go on. A parked thread blocks inside its I/O call for at most 30 s,
 * until release() clears the flag it waits on.
 */
#include "tests/client/image_watch_vfs.h"

#include <chrono>
#include <cstring>

namespace qv::test {

namespace {

// SQLite's file record of the layer, with the default layer's own record
// right behind it.
struct WatchFile {
    // Must stay the first member: SQLite hands the layer a pointer to this record, and of() casts
    // that pointer to the whole WatchFile.
    sqlite3_file base;
    ImageWatchVfs* watch;
    const char* path;  // as SQLite passed it; valid until the file closes
    // The default layer's record starts in the base_->szOsFile extra bytes the constructor adds to
    // szOsFile, directly after this struct.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

WatchFile* of(sqlite3_file* file) { return reinterpret_cast<WatchFile*>(file); }
// The constructor stores the ImageWatchVfs in pAppData, so every entry point reaches its state and
// its base layer from here.
ImageWatchVfs* watch_of(sqlite3_vfs* vfs) { return static_cast<ImageWatchVfs*>(vfs->pAppData); }
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return watch_of(vfs)->base(); }

// Each call is counted, then passed to the default layer's file.
sqlite3_file* touched(sqlite3_file* file) {
    WatchFile* w = of(file);
    // SQLite opens temporary files with a null name; watched() rejects null, so such files are
    // forwarded but never counted.
    w->watch->touch(w->path);
    return w->real();
}

// The path is read in touched() before the real close, while SQLite still keeps the name valid.
int file_close(sqlite3_file* f) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xClose(r);
}
int file_read(sqlite3_file* f, void* out, int n, sqlite3_int64 offset) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xRead(r, out, n, offset);
}
int file_write(sqlite3_file* f, const void* data, int n, sqlite3_int64 offset) {
    // The park comes before touch and before the real write, so a parked copy has not yet written
    // any of this call's bytes.
    of(f)->watch->maybe_park_write(of(f)->path);
    sqlite3_file* r = touched(f);
    return r->pMethods->xWrite(r, data, n, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xTruncate(r, size);
}
int file_sync(sqlite3_file* f, int flags) {
    // Only a sync of exactly the armed image path parks (see maybe_park), not a sync of its WAL.
    of(f)->watch->maybe_park(of(f)->path);
    sqlite3_file* r = touched(f);
    return r->pMethods->xSync(r, flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xFileSize(r, size);
}
int file_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xLock(r, level);
}
int file_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xUnlock(r, level);
}
int file_check_reserved(sqlite3_file* f, int* reserved) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xCheckReservedLock(r, reserved);
}
int file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int file_sector_size(sqlite3_file* f) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xSectorSize(r);
}
int file_device(sqlite3_file* f) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xDeviceCharacteristics(r);
}
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xShmMap(r, region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = touched(f);
    r->pMethods->xShmBarrier(r);
}
int file_shm_unmap(sqlite3_file* f, int remove) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xShmUnmap(r, remove);
}
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xFetch(r, offset, n, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    sqlite3_file* r = touched(f);
    return r->pMethods->xUnfetch(r, offset, page);
}

// Version 3 tells SQLite the shared-memory and memory-map entries are present too; each one
// forwards like the rest.
const sqlite3_io_methods kFileMethods = {
    3,           file_close,         file_read,    file_write,       file_truncate,   file_sync,
    file_size,   file_lock,          file_unlock,  file_check_reserved, file_control, file_sector_size,
    file_device, file_shm_map,       file_shm_lock, file_shm_barrier, file_shm_unmap, file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    WatchFile* w = of(file);
    w->watch = watch_of(vfs);
    w->path = name;
    // Cleared first, so that if the default open fails without setting its methods, SQLite never
    // calls this layer's close on a half-made file.
    w->base.pMethods = nullptr;
    w->watch->touch(name);
    // The open parks before the default layer sees it, so a stopped open has not yet reached the
    // file.
    w->watch->maybe_park_open(name);
    sqlite3_vfs* base = base_of(vfs);
    const int rc = base->xOpen(base, name, w->real(), flags, out_flags);
    // SQLite closes a file whose methods are set, even after a failed open.
    if (w->real()->pMethods != nullptr) w->base.pMethods = &kFileMethods;
    return rc;
}
// Deletes and access checks count as touches, so removing or probing a watched file shows in the
// count.
int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    watch_of(vfs)->touch(name);
    return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    watch_of(vfs)->touch(name);
    return base_of(vfs)->xAccess(base_of(vfs), name, flags, out);
}
// Path resolution and the remaining entries touch no file, so they pass straight through
// uncounted.
int vfs_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return base_of(vfs)->xFullPathname(base_of(vfs), name, n, out);
}
void* vfs_dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void vfs_dl_error(sqlite3_vfs* vfs, int n, char* out) { base_of(vfs)->xDlError(base_of(vfs), n, out); }
void (*vfs_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void vfs_dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int vfs_randomness(sqlite3_vfs* vfs, int n, char* out) { return base_of(vfs)->xRandomness(base_of(vfs), n, out); }
int vfs_sleep(sqlite3_vfs* vfs, int us) { return base_of(vfs)->xSleep(base_of(vfs), us); }
int vfs_current_time(sqlite3_vfs* vfs, double* out) { return base_of(vfs)->xCurrentTime(base_of(vfs), out); }
int vfs_last_error(sqlite3_vfs* vfs, int n, char* out) { return base_of(vfs)->xGetLastError(base_of(vfs), n, out); }
int vfs_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return base_of(vfs)->xCurrentTimeInt64(base_of(vfs), out);
}
int vfs_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return base_of(vfs)->xSetSystemCall(base_of(vfs), name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return base_of(vfs)->xGetSystemCall(base_of(vfs), name);
}
const char* vfs_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return base_of(vfs)->xNextSystemCall(base_of(vfs), name);
}

}  // namespace

ImageWatchVfs::ImageWatchVfs() {
    // sqlite3_vfs_find needs SQLite initialized. The default is captured before this layer
    // registers itself as the default, so base_ is never this layer.
    sqlite3_initialize();
    base_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 3;
    // Room for both records in one block, e.g. a 40-byte WatchFile plus a default record of N
    // bytes gives 40 + N.
    vfs_.szOsFile = int(sizeof(WatchFile)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = "qv-image-watch";
    vfs_.pAppData = this;
    vfs_.xOpen = vfs_open;
    vfs_.xDelete = vfs_delete;
    vfs_.xAccess = vfs_access;
    vfs_.xFullPathname = vfs_full_pathname;
    vfs_.xDlOpen = vfs_dl_open;
    vfs_.xDlError = vfs_dl_error;
    vfs_.xDlSym = vfs_dl_sym;
    vfs_.xDlClose = vfs_dl_close;
    vfs_.xRandomness = vfs_randomness;
    vfs_.xSleep = vfs_sleep;
    vfs_.xCurrentTime = vfs_current_time;
    vfs_.xGetLastError = vfs_last_error;
    vfs_.xCurrentTimeInt64 = vfs_current_time64;
    vfs_.xSetSystemCall = vfs_set_system_call;
    vfs_.xGetSystemCall = vfs_get_system_call;
    vfs_.xNextSystemCall = vfs_next_system_call;
    // The second argument makes this the default VFS, so connections opened without naming a VFS
    // go through it.
    sqlite3_vfs_register(&vfs_, 1);
}

ImageWatchVfs::~ImageWatchVfs() {
    // Wakes any parked thread before the layer is unregistered.
    release();
    sqlite3_vfs_unregister(&vfs_);
}

void ImageWatchVfs::park_next_sync(const std::string& folder) {
    std::lock_guard lock(mutex_);
    image_ = folder + "/current.db";
    park_armed_ = true;
    // Clearing parked_ keeps a wait_parked from seeing an earlier park and returning at once.
    parked_ = false;
}

bool ImageWatchVfs::wait_parked(uint64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    // True once a sync or write park has set parked_, false on timeout; release() clears parked_,
    // so after a release only a new park can satisfy it.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return parked_; });
}

void ImageWatchVfs::park_next_write(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Leaves image_ and counting_ as they are; a write park changes nothing that is counted.
    write_prefix_ = prefix;
    parked_ = false;
}

void ImageWatchVfs::watch(const std::string& folder) {
    std::lock_guard lock(mutex_);
    image_ = folder + "/current.db";
    counting_ = true;
    // With no exempt thread, every thread's calls count. touches_ and first_touched_ are not reset
    // here.
    exempt_.reset();
}

void ImageWatchVfs::park_opens(const std::string& folder, const std::string& file) {
    std::lock_guard lock(mutex_);
    // Also becomes the path that touch() compares against; counting is not switched on.
    image_ = folder + "/" + file;
    opens_parked_ = true;
}

bool ImageWatchVfs::wait_open_parked(uint64_t timeout_ms) {
    std::unique_lock lock(mutex_);
    // opens_waiting_ counts the threads inside a parked open right now, raised and lowered by
    // maybe_park_open.
    return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return opens_waiting_ != 0; });
}

// Clears every park flag and wakes all waiters. image_, touches_ and exempt_ stay as they are, and
// opens_waiting_ falls only as each woken open leaves.
void ImageWatchVfs::release() {
    std::lock_guard lock(mutex_);
    park_armed_ = false;
    write_prefix_.clear();
    parked_ = false;
    opens_parked_ = false;
    counting_ = false;
    cond_.notify_all();
}

uint64_t ImageWatchVfs::touches() const {
    std::lock_guard lock(mutex_);
    return touches_;
}

std::string ImageWatchVfs::first_touched() const {
    std::lock_guard lock(mutex_);
    return first_touched_;
}

bool ImageWatchVfs::watched(const char* path) const {
    // A prefix test, so the companions match too: an image_ of "/d/current.db" matches
    // "/d/current.db-wal". An empty image_ matches nothing.
    return path != nullptr && !image_.empty() && std::strncmp(path, image_.c_str(), image_.size()) == 0;
}

void ImageWatchVfs::touch(const char* path) {
    std::lock_guard lock(mutex_);
    if (!counting_ || !watched(path) || exempt_ == std::this_thread::get_id()) return;
    // The path of the call that takes the count from 0 to 1 is kept as first_touched_.
    if (touches_++ == 0) first_touched_ = path;
}

void ImageWatchVfs::maybe_park(const char* path) {
    std::unique_lock lock(mutex_);
    // Exact match, unlike watched(). The flag is dropped before waiting, so only one sync parks
    // per arming.
    if (!park_armed_ || path == nullptr || image_ != path) return;
    park_armed_ = false;
    parked_ = true;
    counting_ = true;
    // From here other threads count, while this thread, which alone may use the files while
    // parked, does not.
    exempt_ = std::this_thread::get_id();
    cond_.notify_all();
    // If the 30 s run out, the thread goes on with parked_ still true.
    cond_.wait_for(lock, std::chrono::seconds(30), [&] { return !parked_; });
}

void ImageWatchVfs::maybe_park_open(const char* path) {
    std::unique_lock lock(mutex_);
    // Unlike the other parks, nothing is disarmed: every matching open parks until release().
    if (!opens_parked_ || path == nullptr || image_ != path) return;
    opens_waiting_++;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(30), [&] { return !opens_parked_; });
    opens_waiting_--;
}

void ImageWatchVfs::maybe_park_write(const char* path) {
    std::unique_lock lock(mutex_);
    // A prefix test: any path beginning with the prefix given to park_next_write matches.
    if (write_prefix_.empty() || path == nullptr || std::strncmp(path, write_prefix_.c_str(), write_prefix_.size()) != 0)
        return;
    // Cleared before waiting, so only the first matching write parks.
    write_prefix_.clear();
    parked_ = true;
    cond_.notify_all();
    cond_.wait_for(lock, std::chrono::seconds(30), [&] { return !parked_; });
}

}  // namespace qv::test
