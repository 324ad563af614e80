/*
 * Pins a copy of the database image for the sending side of a state transfer. After a snapshot,
 * the applied barrier must match the engine's durable state slot; then current.db is copied into
 * the pin file and hashed as it is copied, and the offer is filled from the barrier plus the
 * copied size and digest. ImageSource chooses the byte source: SQLite's own file handle while the
 * write connection is open, otherwise its own descriptor of current.db. The pin is then read back
 * by offset while streaming, and release closes and deletes it.
 */
#include "engine/transfer_pin.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/snapshot.h"
#include "engine/sql/sqlite_result.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

// current.db as the copy reads it. While the write connection is open the
// bytes come through SQLite's own handle: closing a second descriptor of the
// file would drop the POSIX locks SQLite holds on it.
class ImageSource {
public:
    explicit ImageSource(Engine& e) : e_(e) {}
    ImageSource(const ImageSource&) = delete;
    ImageSource& operator=(const ImageSource&) = delete;
    // Only a descriptor this object opened is closed; the SQLite handle belongs to the connection
    // and is left alone.
    ~ImageSource() {
        if (file_.valid()) e_.fs->close(file_);
    }

    Result<uint64_t> open() {
        if (e_.sql.connection_open()) {
            // The main database's sqlite3_file is fetched from the connection, and its size comes
            // from that handle's xFileSize.
            QV_TRY(sqlite_result(sqlite3_file_control(e_.sql.write_connection.get(), "main",
                                                      SQLITE_FCNTL_FILE_POINTER, &sqlite_file_)));
            if (sqlite_file_ == nullptr || sqlite_file_->pMethods == nullptr) return fail(Error::NoDatabaseImage);
            sqlite3_int64 size = 0;
            QV_TRY(sqlite_result(sqlite_file_->pMethods->xFileSize(sqlite_file_, &size)));
            return uint64_t(size);
        }
        platform::OpenFlags flags;
        flags.nofollow = true;
        auto db = e_.fs->open_at(e_.data_dir.root(), data_dir_name::kCurrentDb, flags);
        // A missing current.db becomes NoDatabaseImage, the same error a missing SQLite handle
        // gives.
        if (!db) return fail(db.error() == Error::FileNotFound ? Error::NoDatabaseImage : db.error());
        file_ = *db;
        QV_ASSIGN_OR_RETURN(platform::FileInfo info, e_.fs->stat(file_));
        return info.size;
    }

    Status read(uint64_t offset, std::span<uint8_t> out) {
        if (sqlite_file_ != nullptr) {
            // The int cast holds because copy_image never passes more than kTransferCopyBlock
            // bytes.
            return sqlite_result(sqlite_file_->pMethods->xRead(sqlite_file_, out.data(), int(out.size()),
                                                               sqlite3_int64(offset)));
        }
        QV_ASSIGN_OR_RETURN(size_t n, e_.fs->pread(file_, offset, out));
        if (n != out.size()) return fail(Error::StateMismatch);  // shrank under the copy
        return ok();
    }

private:
    Engine& e_;
    sqlite3_file* sqlite_file_ = nullptr;
    platform::File file_;
};

Status copy_image(Engine& e, TransferPin& pin) {
    platform::Fs& fs = *e.fs;
    ImageSource source(e);
    QV_ASSIGN_OR_RETURN(uint64_t size, source.open());
    // The file must hold exactly the barrier's pages: page_count 3 with page_size 4096 requires
    // 12288 bytes, and any other size fails with StateMismatch.
    if (size != pin.barrier.page_count * uint64_t(pin.barrier.page_size)) return fail(Error::StateMismatch);
    std::vector<uint8_t> block(kTransferCopyBlock);
    Sha256 hash;
    for (uint64_t offset = 0; offset < size;) {
        // The last block is shorter; a 100000-byte image copies 65536 bytes, then 34464.
        size_t n = size_t(std::min<uint64_t>(block.size(), size - offset));
        std::span<uint8_t> part(block.data(), n);
        QV_TRY(source.read(offset, part));
        // The hash covers the bytes read from the source, in file order, so the digest describes
        // the image the barrier names.
        hash.update(part);
        QV_TRY(fs.pwrite(pin.file, offset, part));
        platform::check_failpoint(platform::failpoint::kDuringTransferPin);
        offset += n;
    }
    platform::check_failpoint(platform::failpoint::kAfterTransferPin);
    // Size and digest enter the offer only after the whole copy has succeeded.
    pin.offer.image_size = size;
    pin.offer.image_sha256 = hash.finish();
    return ok();
}

// Only the barrier's identity fields are copied here; image size, digest and registry digest are
// filled in later.
TransferOffer offer_of(const AppliedBarrier& b) {
    TransferOffer o;
    o.configuration_id = b.configuration_id;
    o.applied_slot = b.applied_slot;
    o.history_digest = b.history_digest;
    o.page_size = b.page_size;
    o.last_write_slot = b.last_write_slot;
    o.last_write_batch_id = b.last_write_batch_id;
    o.chain_head = b.chain_head;
    return o;
}

}  // namespace

Result<TransferPin> pin_transfer_image(Engine& e) {
    // The snapshot runs first so that the barrier loaded next is the one it just wrote.
    QV_TRY(engine_snapshot(e));
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    // The barrier must exist, name a non-zero slot and equal durable_state_slot; otherwise the
    // call fails with StateUnavailable.
    auto barrier = applied_barrier_load(fs, e.journal->consensus_dir(), e.database_id);
    // A group of one may have decided its trim since; that moves no page.
    if (!barrier || barrier->applied_slot == 0 || barrier->applied_slot != e.applied.durable_state_slot) {
        return fail(Error::StateUnavailable);
    }
    TransferPin pin;
    pin.barrier = *barrier;
    pin.offer = offer_of(*barrier);

    (void)fs.unlink(root, data_dir_name::kTransferPin);
    // A leftover pin file is unlinked first, ignoring the result, so this open does not meet an
    // old file.
    QV_ASSIGN_OR_RETURN(pin.file, fs.open_at(root, data_dir_name::kTransferPin, platform::fresh_private_file()));
    Status copied = copy_image(e, pin);
    if (!copied) {
        // The half-written pin is closed and deleted before the copy's error is returned.
        release_transfer_pin(fs, root, pin);
        return fail(copied.error());
    }
    if (e.registry) {
        // The digest comes from the in-memory registry, and the blob is read from the file named
        // by its configuration id.
        pin.offer.registry_digest = compute_registry_digest(*e.registry);
        // A blob that cannot be read is simply not sent.
        auto blob = read_registry_blob_file(fs, root, e.registry->configuration_id);
        if (blob) pin.registry_blob = std::move(*blob);
    }
    return pin;
}

Result<size_t> read_transfer_pin(platform::Fs& fs, const TransferPin& pin, uint64_t offset,
                                 std::span<uint8_t> out) {
    // An offset at or past the end yields 0 bytes, which tells the streamer the image is done.
    if (offset >= pin.offer.image_size) return size_t(0);
    // The read is clamped to the image: with image_size 100, offset 90 and a 64-byte buffer, 10
    // bytes are read.
    size_t n = size_t(std::min<uint64_t>(out.size(), pin.offer.image_size - offset));
    return fs.pread(pin.file, offset, out.first(n));
}

void release_transfer_pin(platform::Fs& fs, platform::Dir data_dir, TransferPin& pin) {
    // A pin that was never opened or was already released is left untouched, so calling release
    // twice does nothing more.
    if (!pin.file.valid()) return;
    fs.close(pin.file);
    pin.file = {};
    (void)fs.unlink(data_dir, data_dir_name::kTransferPin);
}

}  // namespace qv
