#include "engine/store/payload_store.h"

#include <bitset>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include "engine/store/data_dir.h"
#include "platform/failpoint.h"
#include "platform/random.h"
#include "util/hex.h"

namespace qv {

namespace {

constexpr size_t kHashChunk = 65536;
constexpr size_t kSubdirNameLength = 2;
constexpr size_t kFileNameLength = 62;
constexpr size_t kSubdirCount = 256;

// The folder a lower-case two-hex name stands for.
std::optional<size_t> subdir_index(std::string_view name) {
    uint8_t byte = 0;
    if (!parse_hex_bytes_in_order(name, std::span(&byte, 1))) return std::nullopt;
    return byte;
}

// Every write lands in one of the 256 folders; making them all up front, with
// one sync of payloads/ for the lot, keeps a write from ever paying a fourth
// sync for a folder it is the first to use.
Status create_missing_folders(platform::Fs& fs, platform::Dir dir, const std::bitset<kSubdirCount>& present) {
    if (present.all()) return ok();
    for (size_t i = 0; i < kSubdirCount; i++) {
        if (present.test(i)) continue;
        const uint8_t byte = uint8_t(i);
        Status made = fs.mkdir(dir, hex_bytes_in_order(std::span(&byte, 1)), kPrivateDirMode);
        // A name taken by something else is refused by the write that needs it.
        if (!made && made.error() != Error::PathAlreadyExists) return made;
    }
    return fs.sync_dir(dir);
}

std::string subdir_of(const std::string& full) { return full.substr(0, kSubdirNameLength); }
std::string leaf_of(const std::string& full) { return full.substr(kSubdirNameLength + 1); }

Result<std::string> temporary_name() {
    uint8_t raw[8];
    QV_TRY(platform::random_bytes(raw));
    return hex_bytes_in_order(raw);
}

// Opens the payload's directory and file for reading; a missing name at
// either level is PayloadMissing.
struct OpenPayload {
    platform::Dir sub;
    platform::File file;
};

Result<OpenPayload> open_payload(platform::Fs& fs, platform::Dir root, const Digest& name) {
    std::string full = payload_file_name(name);
    auto sub = fs.open_dir_at(root, subdir_of(full), false);
    if (!sub) return fail(sub.error() == Error::FileNotFound ? Error::PayloadMissing : sub.error());
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto file = fs.open_at(*sub, leaf_of(full), flags);
    if (!file) {
        fs.close(*sub);
        return fail(file.error() == Error::FileNotFound ? Error::PayloadMissing : file.error());
    }
    return OpenPayload{*sub, *file};
}

}  // namespace

std::string payload_file_name(const Digest& name) {
    std::string hex = hex_bytes_in_order(name);
    return hex.substr(0, kSubdirNameLength) + "/" + hex.substr(kSubdirNameLength);
}

PayloadStore::PayloadStore(PayloadStore&& o) noexcept
    : fs_(o.fs_),
      dir_(o.dir_),
      retained_bytes_(o.retained_bytes_),
      settling_(std::move(o.settling_)),
      piece_(std::move(o.piece_)) {
    o.dir_ = {};
}

PayloadStore& PayloadStore::operator=(PayloadStore&& o) noexcept {
    if (this != &o) {
        release();
        fs_ = o.fs_;
        dir_ = o.dir_;
        retained_bytes_ = o.retained_bytes_;
        settling_ = std::move(o.settling_);
        piece_ = std::move(o.piece_);
        o.dir_ = {};
    }
    return *this;
}

PayloadStore::~PayloadStore() { release(); }

void PayloadStore::release() {
    if (dir_.valid()) fs_->close(dir_);
    dir_ = {};
}

uint64_t PayloadStore::retained_bytes() const {
    std::lock_guard lock(books_);
    return retained_bytes_;
}

bool PayloadStore::settling(const Digest& name) const {
    std::lock_guard lock(books_);
    return settling_.contains(name);
}

void PayloadStore::end_settling(const Digest& name) {
    std::lock_guard lock(books_);
    if (auto it = settling_.find(name); it != settling_.end()) settling_.erase(it);
}

void PayloadStore::add_bytes(uint64_t n) {
    uint64_t max = std::numeric_limits<uint64_t>::max();
    retained_bytes_ = retained_bytes_ > max - n ? max : retained_bytes_ + n;
}

void PayloadStore::sub_bytes(uint64_t n) { retained_bytes_ = retained_bytes_ < n ? 0 : retained_bytes_ - n; }

Result<PayloadStore> PayloadStore::open(platform::Fs& fs, platform::Dir data_dir) {
    QV_ASSIGN_OR_RETURN(platform::Dir dir, fs.open_dir_at(data_dir, data_dir_name::kPayloads, true, 0777));
    PayloadStore store(&fs, dir);
    QV_ASSIGN_OR_RETURN(std::vector<std::string> subs, fs.list(dir));
    std::bitset<kSubdirCount> folders;
    for (const std::string& sub_name : subs) {
        if (sub_name.size() != kSubdirNameLength) continue;
        auto sub = fs.open_dir_at(dir, sub_name, false);
        if (!sub) {
            if (sub.error() == Error::NotDir) continue;
            return fail(sub.error());
        }
        if (auto index = subdir_index(sub_name)) folders.set(*index);
        auto names = fs.list(*sub);
        if (!names) {
            fs.close(*sub);
            return fail(names.error());
        }
        for (const std::string& leaf : *names) {
            // A store cut short by a crash leaves its temporary file behind.
            if (is_temporary_name(leaf)) {
                Status removed = fs.unlink(*sub, leaf);
                if (!removed && removed.error() != Error::FileNotFound) {
                    fs.close(*sub);
                    return fail(removed.error());
                }
                continue;
            }
            if (leaf.size() != kFileNameLength) continue;
            auto info = fs.stat_at(*sub, leaf);
            if (!info) {
                if (info.error() == Error::FileNotFound) continue;
                fs.close(*sub);
                return fail(info.error());
            }
            store.add_bytes(info->size);
        }
        fs.close(*sub);
    }
    QV_TRY(create_missing_folders(fs, dir, folders));
    return store;
}

Status PayloadStore::verify_file(const Digest& name) {
    keep(name);
    QV_ASSIGN_OR_RETURN(OpenPayload p, open_payload(*fs_, dir_, name));
    Status result = verify_open_file(p.file, name);
    fs_->close(p.file);
    fs_->close(p.sub);
    QV_TRY(result);
    // Asked after the file was read: the mark goes on before a move into
    // place and comes off after the folder sync, so a file seen without a
    // mark now is durable.
    if (settling(name)) return fail(Error::PayloadMissing);
    return ok();
}

Status PayloadStore::present(const Digest& name) {
    keep(name);
    std::string full = payload_file_name(name);
    auto sub = fs_->open_dir_at(dir_, subdir_of(full), false);
    if (!sub) return fail(sub.error() == Error::FileNotFound ? Error::PayloadMissing : sub.error());
    auto info = fs_->stat_at(*sub, leaf_of(full));
    fs_->close(*sub);
    if (!info) return fail(info.error() == Error::FileNotFound ? Error::PayloadMissing : info.error());
    if (settling(name)) return fail(Error::PayloadMissing);
    return ok();
}

Status PayloadStore::verify_open_file(platform::File file, const Digest& name) {
    std::vector<uint8_t> chunk(kHashChunk);
    QV_TRY(hash_check(file, name, chunk));
    return ok();
}

Result<uint64_t> PayloadStore::hash_check(platform::File file, const Digest& name, std::span<uint8_t> chunk) {
    Sha256 hash;
    uint64_t offset = 0;
    for (;;) {
        QV_ASSIGN_OR_RETURN(size_t n, fs_->pread(file, offset, chunk));
        if (n == 0) break;
        hash.update(std::span<const uint8_t>(chunk.data(), n));
        offset += n;
    }
    if (hash.finish() != name) return fail(Error::PayloadCorrupt);
    return offset;
}

Result<platform::File> PayloadStore::open_file(const Digest& name) {
    QV_ASSIGN_OR_RETURN(OpenPayload p, open_payload(*fs_, dir_, name));
    fs_->close(p.sub);
    return p.file;
}

Status PayloadStore::verify_in(platform::Dir sub, std::string_view leaf, const Digest& name) {
    platform::OpenFlags flags;
    flags.nofollow = true;
    auto file = fs_->open_at(sub, leaf, flags);
    if (!file) return fail(file.error() == Error::FileNotFound ? Error::PayloadMissing : file.error());
    Status result = verify_open_file(*file, name);
    fs_->close(*file);
    return result;
}

Result<std::vector<uint8_t>> PayloadStore::load(const Digest& name) {
    keep(name);
    QV_ASSIGN_OR_RETURN(OpenPayload p, open_payload(*fs_, dir_, name));
    auto read_all = [&]() -> Result<std::vector<uint8_t>> {
        QV_ASSIGN_OR_RETURN(platform::FileInfo info, fs_->stat(p.file));
        // A larger file was never a legal payload; refusing it before the
        // allocation keeps a damaged file from exhausting memory.
        if (info.size > kPayloadMaxBytes) return fail(Error::PayloadCorrupt);
        std::vector<uint8_t> bytes;
        try {
            bytes.resize(size_t(info.size));
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        QV_ASSIGN_OR_RETURN(size_t n, fs_->pread(p.file, 0, bytes));
        if (n != bytes.size()) return fail(Error::PayloadCorrupt);
        if (sha256({bytes}) != name) return fail(Error::PayloadCorrupt);
        return bytes;
    };
    auto result = read_all();
    fs_->close(p.file);
    fs_->close(p.sub);
    return result;
}

Status PayloadStore::remove_file(const Digest& name) {
    std::string full = payload_file_name(name);
    QV_ASSIGN_OR_RETURN(platform::Dir sub, fs_->open_dir_at(dir_, subdir_of(full), false));
    Status removed = ok();
    {
        std::lock_guard lock(books_);
        auto info = fs_->stat_at(sub, leaf_of(full));
        removed = fs_->unlink(sub, leaf_of(full));
        if (info && removed) sub_bytes(info->size);
    }
    fs_->close(sub);
    return removed;
}

Result<bool> PayloadStore::remove_unless_kept(const Digest& name) {
    {
        std::lock_guard lock(books_);
        if (!collecting_ || keep_all_ || kept_.contains(name)) return false;
        removing_ = name;
    }
    // Without the lock, which threads holding a node's mutex take: a note of
    // this very name waits for the removal instead, and its caller then finds
    // the file gone. The file is moved off its name first, so the bytes
    // counted are those of the file taken, whatever a store of the name
    // begun before the collection does meanwhile; a crash leaves a temporary
    // file, which the next open removes.
    std::string full = payload_file_name(name);
    std::optional<platform::FileInfo> info;
    auto removed = [&]() -> Status {
        QV_ASSIGN_OR_RETURN(std::string tmp, temporary_name());
        QV_ASSIGN_OR_RETURN(platform::Dir sub, fs_->open_dir_at(dir_, subdir_of(full), false));
        Status moved = fs_->rename(sub, leaf_of(full), sub, tmp);
        if (moved) {
            // Counted off only once gone; one that stays stays counted, under
            // its temporary name until the next open removes it.
            auto found = fs_->stat_at(sub, tmp);
            if (found && fs_->unlink(sub, tmp)) info = *found;
        }
        fs_->close(sub);
        return moved;
    }();
    {
        std::lock_guard lock(books_);
        if (info) sub_bytes(info->size);
        removing_.reset();
    }
    removed_cond_.notify_all();
    QV_TRY(removed);
    return true;
}

void PayloadStore::begin_collection() {
    std::lock_guard lock(books_);
    collecting_ = true;
    keep_all_ = false;
    kept_.clear();
}

void PayloadStore::end_collection() {
    std::lock_guard lock(books_);
    collecting_ = false;
    keep_all_ = false;
    kept_.clear();
}

void PayloadStore::keep(const Digest& name) {
    std::unique_lock lock(books_);
    if (!collecting_) return;
    if (!keep_all_) {
        try {
            kept_.insert(name);
        } catch (const std::bad_alloc&) {
            keep_all_ = true;
        }
    }
    // A removal of this very name already under way ends first, so that the
    // caller finds the file as it stays.
    removed_cond_.wait(lock, [&] { return removing_ != name; });
}

Result<Digest> PayloadStore::name_of(std::span<const uint8_t> bytes) {
    if (bytes.size() > kPayloadMaxBytes) return fail(Error::TransactionTooLarge);
    Digest name = sha256({bytes});
    Digest again = sha256({bytes});
    if (name != again) return fail(Error::PayloadHashMismatch);
    return name;
}

Result<Digest> PayloadStore::store(std::span<const uint8_t> bytes) {
    QV_ASSIGN_OR_RETURN(Digest name, name_of(bytes));
    QV_TRY(store_named(name, bytes));
    return name;
}

Status PayloadStore::store_named(const Digest& name, std::span<const uint8_t> bytes) {
    if (bytes.size() > kPayloadMaxBytes) return fail(Error::TransactionTooLarge);
    keep(name);
    std::string full = payload_file_name(name);
    std::string leaf = leaf_of(full);
    // The folders exist from the store's open on; one removed since is made
    // again here, and creating it syncs payloads/, so its entry is durable
    // before a file in it is reported stored.
    QV_ASSIGN_OR_RETURN(platform::Dir sub, fs_->open_dir_at(dir_, subdir_of(full), true, kPrivateDirMode));
    auto stored = [&]() -> Status {
        Status present = verify_in(sub, leaf, name);
        if (present) return settled(sub, name);
        if (present.error() != Error::PayloadCorrupt && present.error() != Error::PayloadMissing)
            return fail(present.error());
        return write_new(sub, leaf, name, bytes, present.error() == Error::PayloadCorrupt);
    };
    Status result = stored();
    fs_->close(sub);
    return result;
}

Status PayloadStore::settled(platform::Dir sub, const Digest& name) {
    if (settling(name)) return fs_->sync_dir(sub);
    return ok();
}

Status PayloadStore::write_new(platform::Dir sub, std::string_view leaf, const Digest& name,
                               std::span<const uint8_t> bytes, bool replace) {
    QV_ASSIGN_OR_RETURN(std::string tmp, temporary_name());
    QV_ASSIGN_OR_RETURN(platform::File file, fs_->open_at(sub, tmp, platform::fresh_private_file()));
    Status written = fs_->pwrite(file, 0, bytes);
    if (written) written = fs_->sync(file);
    fs_->close(file);
    if (written) platform::check_failpoint(platform::failpoint::kAfterPayloadFileSync);
    if (written) written = move_into_place(sub, tmp, leaf, name, bytes.size(), replace);
    if (!written) {
        (void)fs_->unlink(sub, tmp);
        // The same content was moved into place meanwhile: its copy stands
        // once the folder is synced, by whichever store is still at it.
        if (written.error() == Error::PathAlreadyExists) return settled(sub, name);
        return written;
    }
    platform::check_failpoint(platform::failpoint::kAfterPayloadMove);
    // The move is durable only once the folder is synced.
    Status synced = fs_->sync_dir(sub);
    end_settling(name);
    return synced;
}

Status PayloadStore::move_into_place(platform::Dir sub, std::string_view tmp, std::string_view leaf,
                                     const Digest& name, uint64_t size, bool replace) {
    std::unique_lock lock(books_);
    // A collection removing this name moves the file off it without the
    // lock: looking at the old copy, then moving over a name the removal
    // emptied meanwhile, would count that copy off twice.
    removed_cond_.wait(lock, [&] { return removing_ != name; });
    std::multiset<Digest>::iterator mark;
    try {
        mark = settling_.insert(name);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // Replacing a damaged copy moves over it: a removal first would leave the
    // name empty for a while, and a second store of the same content, having
    // read the damaged copy, could remove the first one's good file.
    std::optional<platform::FileInfo> old;
    if (replace) {
        if (auto info = fs_->stat_at(sub, leaf)) old = *info;
    }
    Status moved = replace ? fs_->rename(sub, tmp, sub, leaf) : fs_->rename_noreplace(sub, tmp, sub, leaf);
    if (!moved) {
        settling_.erase(mark);
        return moved;
    }
    // Counted as soon as the file is in place, even when the folder sync
    // fails, so the count always matches the files present.
    if (old) sub_bytes(old->size);
    add_bytes(size);
    return ok();
}

}  // namespace qv
