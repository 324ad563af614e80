/*
 * Builds the sender's pinned image. The offer starts as a copy of the freshly loaded barrier.
 * begin_image_read then adds the image size, measured through SQLite's own file handle. copy_image
 * adds the digest while copying that handle's bytes into the pin file. The engine's
 * transfer_pin_active flag brackets begin to end.
 */
#include "engine/transfer/transfer_pin.h"

#include <sqlite3.h>

#include <algorithm>

#include "engine/maintenance/snapshot.h"
#include "engine/sql/sqlite_result.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

// Reaches the sqlite3_file behind the pin connection's main database, so the copy reads through
// SQLite's own descriptor; a null file or methods table means no image to read.
Result<sqlite3_file*> image_file(const TransferPin& pin) {
    sqlite3_file* file = nullptr;
    QV_TRY(sqlite_result(sqlite3_file_control(pin.image.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file)));
    if (file == nullptr || file->pMethods == nullptr) return fail(Error::NoDatabaseImage);
    return file;
}

// Begins the read transaction of the pin's own connection (no memory map:
// the copy reads through the descriptor). The WAL is empty after the
// snapshot, so the transaction reads the file alone and SQLite backfills
// nothing into it until the transaction ends.
Status begin_image_read(TransferPin& pin) {
    // The select makes SQLite actually take its read lock: a bare begin is deferred and would hold
    // no snapshot of the file.
    QV_TRY(exec_sql(pin.image.get(), "begin; select count(*) from main.sqlite_master"));
    QV_ASSIGN_OR_RETURN(sqlite3_file * file, image_file(pin));
    sqlite3_int64 size = 0;
    QV_TRY(sqlite_result(file->pMethods->xFileSize(file, &size)));
    // Example: a barrier of 1000 pages of 4096 bytes requires exactly 4,096,000 bytes; any other
    // size means the file is not the barrier's image.
    if (uint64_t(size) != pin.barrier.page_count * uint64_t(pin.barrier.page_size)) {
        return fail(Error::StateMismatch);
    }
    pin.offer.image_size = uint64_t(size);
    return ok();
}

Status copy_image(platform::Fs& fs, TransferPin& pin) {
    QV_ASSIGN_OR_RETURN(sqlite3_file * source, image_file(pin));
    const uint64_t size = pin.offer.image_size;
    std::vector<uint8_t> block(kTransferCopyBlock);
    Sha256 hash;
    for (uint64_t offset = 0; offset < size;) {
        // The last block is short: a 150000-byte image in 64 KiB blocks copies 65536, 65536, then
        // 18928 bytes.
        size_t n = size_t(std::min<uint64_t>(block.size(), size - offset));
        std::span<uint8_t> part(block.data(), n);
        // A short read (the file shrank under the copy) is an error too.
        QV_TRY(sqlite_result(source->pMethods->xRead(source, part.data(), int(n), sqlite3_int64(offset))));
        hash.update(part);
        QV_TRY(fs.pwrite(pin.file, offset, part));
        platform::check_failpoint(platform::failpoint::kDuringTransferPin);
        offset += n;
    }
    platform::check_failpoint(platform::failpoint::kAfterTransferPin);
    pin.offer.image_sha256 = hash.finish();
    return ok();
}

// Image size and image digest stay unset here: begin_image_read measures the one and copy_image
// computes the other.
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

TransferPinSource transfer_pin_source(const Engine& e) {
    TransferPinSource source;
    source.database_path = e.sql.database_path;
    // The pool's close count lets transfer_pin_prepared tell whether current.db may have been
    // changed between reading this source and beginning the pin.
    source.image_closes = e.sql.read_pool.closes();
    source.image_job = e.image_busy;
    if (e.registry) source.configuration_id = e.registry->configuration_id;
    return source;
}

Status prepare_transfer_pin(platform::Fs& fs, platform::Dir root, const TransferPinSource& source,
                            TransferPin& pin) {
    // Whatever an earlier pin held is closed and its file deleted before the struct is reset, so
    // reusing a pin leaks no descriptor.
    release_transfer_pin(fs, root, pin);
    pin = TransferPin{};
    pin.source = source;
    // Read-only: opening never creates an empty database where the image
    // is missing.
    auto info = fs.stat_at(root, data_dir_name::kCurrentDb);
    if (!info) return fail(info.error() == Error::FileNotFound ? Error::NoDatabaseImage : info.error());
    QV_ASSIGN_OR_RETURN(OpenedConnection opened,
                        open_sqlite_connection(source.database_path.c_str(), 0, ConnectionAccess::read_only));
    pin.image = std::move(opened.connection);
    (void)fs.unlink(root, data_dir_name::kTransferPin);
    QV_ASSIGN_OR_RETURN(pin.file, fs.open_at(root, data_dir_name::kTransferPin, platform::fresh_private_file()));
    if (source.configuration_id) {
        // A blob that cannot be read is simply not sent.
        auto blob = read_registry_blob_file(fs, root, *source.configuration_id);
        if (blob) pin.registry_blob = std::move(*blob);
    }
    return ok();
}

bool transfer_pin_prepared(const Engine& e, const TransferPin& pin) {
    const TransferPinSource& source = pin.source;
    // A pin prepared while an image job ran, or holding no connection or file, can never be begun.
    if (!pin.image || !pin.file.valid() || source.image_job) return false;
    if (source.image_closes != e.sql.read_pool.closes()) return false;
    const std::optional<uint64_t> configuration =
        e.registry ? std::optional<uint64_t>(e.registry->configuration_id) : std::nullopt;
    // Both unset also counts as a match: a pin prepared without a decided registry stays valid
    // while none is decided.
    return source.configuration_id == configuration;
}

Status begin_transfer_pin(Engine& e, TransferPin& pin) {
    if (e.transfer_pin_active) return fail(Error::TransferPinInProgress);
    if (!transfer_pin_prepared(e, pin)) return fail(Error::StateUnavailable);
    // The snapshot comes first so that the barrier loaded next is the fresh one and the WAL is
    // empty when the read transaction begins.
    QV_TRY(engine_snapshot(e));
    auto barrier = applied_barrier_load(*e.fs, e.journal->consensus_dir(), e.database_id);
    // A group of one may have decided its trim since; that moves no page.
    if (!barrier || barrier->applied_slot == 0 || barrier->applied_slot != e.applied.durable_state_slot) {
        return fail(Error::StateUnavailable);
    }
    pin.barrier = *barrier;
    pin.offer = offer_of(*barrier);
    if (e.registry) pin.offer.registry_digest = compute_registry_digest(*e.registry);
    if (Status begun = begin_image_read(pin); !begun) {
        // The connection may be inside its transaction now.
        pin.image.reset();
        return begun;
    }
    // Set only after every check and the read transaction succeeded, so a failed begin leaves no
    // pin in progress.
    e.transfer_pin_active = true;
    return ok();
}

Result<TransferPin> begin_transfer_pin(Engine& e) {
    if (e.transfer_pin_active) return fail(Error::TransferPinInProgress);
    TransferPin pin;
    Status begun = prepare_transfer_pin(*e.fs, e.data_dir.root(), transfer_pin_source(e), pin);
    if (begun) begun = begin_transfer_pin(e, pin);
    if (!begun) {
        release_transfer_pin(*e.fs, e.data_dir.root(), pin);
        return fail(begun.error());
    }
    return pin;
}

Status copy_transfer_pin(platform::Fs& fs, TransferPin& pin) {
    Status copied = copy_image(fs, pin);
    // The connection is dropped whatever the copy's outcome, ending the read transaction so SQLite
    // may fold WAL frames into current.db again.
    pin.image.reset();
    return copied;
}

void end_transfer_pin(Engine& e, TransferPin& pin) {
    pin.image.reset();
    e.transfer_pin_active = false;
}

Result<size_t> read_transfer_pin(platform::Fs& fs, const TransferPin& pin, uint64_t offset,
                                 std::span<uint8_t> out) {
    // Reads at or past the image's end return 0 bytes; otherwise the request is trimmed to what is
    // left, e.g. 4096 asked 10 bytes before the end reads 10.
    if (offset >= pin.offer.image_size) return size_t(0);
    size_t n = size_t(std::min<uint64_t>(out.size(), pin.offer.image_size - offset));
    return fs.pread(pin.file, offset, out.first(n));
}

void release_transfer_pin(platform::Fs& fs, platform::Dir data_dir, TransferPin& pin) {
    pin.image.reset();
    // A pin never prepared, or already released, has no valid file, so release may run twice.
    if (!pin.file.valid()) return;
    fs.close(pin.file);
    pin.file = {};
    (void)fs.unlink(data_dir, data_dir_name::kTransferPin);
}

}  // namespace qv
