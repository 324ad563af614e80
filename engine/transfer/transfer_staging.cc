/*
 * Receives a state-transfer image: the offer is checked against the engine's page size and limits,
 * begin recreates the staging file under a new generation, chunks are written strictly in order,
 * and finish syncs and closes the file once the byte count matches the offer. TransferStaging
 * carries the open file, the offer and the received count between these calls, so begin must come
 * before any chunk.
 */
#include "engine/transfer/transfer_staging.h"

#include <vector>

#include "engine/store/data_dir.h"
#include "platform/failpoint.h"

namespace qv {

Status check_transfer_offer(const Engine& e, const TransferOffer& o, uint64_t max_bytes) {
    // The modulo on the next line only runs once the page size equals the engine's, because &&
    // short-circuits when page_ok is false.
    bool page_ok = o.page_size == e.applied.page_size && o.page_size == kEnginePageSize;
    bool whole_pages = page_ok && o.image_size % o.page_size == 0;
    // A storage_ceiling of zero means no ceiling, so only max_bytes limits the size.
    bool within = o.image_size <= max_bytes && (e.storage_ceiling == 0 || o.image_size <= e.storage_ceiling);
    if (!page_ok || !whole_pages || !within) return fail(Error::TransferOfferInvalid);
    return ok();
}

Status begin_transfer_staging(Engine& e, const TransferOffer& offer, TransferStaging& staging) {
    // Any file still open from an earlier staging is closed before the file on disk is replaced.
    reset_transfer_staging(e, staging);
    platform::Fs& fs = *e.fs;
    platform::Dir root = e.data_dir.root();
    // Whoever staged before loses the file from here on, even if creating
    // it again fails.
    staging.generation = ++e.transfer_staging_generation;
    Status gone = fs.unlink(root, data_dir_name::kTransferInstall);
    // A missing file is the normal case for a first offer; any other unlink error returns with the
    // generation already advanced.
    if (!gone && gone.error() != Error::FileNotFound) return gone;
    QV_ASSIGN_OR_RETURN(staging.file,
                        fs.open_at(root, data_dir_name::kTransferInstall, platform::fresh_private_file()));
    staging.offer = offer;
    // Resetting the count means the first chunk must arrive at offset 0.
    staging.received = 0;
    return ok();
}

Status stage_transfer_chunk(Engine& e, TransferStaging& staging, uint64_t offset, std::span<const uint8_t> bytes) {
    // offset equals received before the subtraction runs, and received never passes image_size, so
    // the subtraction cannot wrap. Example: with image_size 10 and 6 bytes received, a 5-byte
    // chunk at offset 6 is refused because 5 > 4.
    if (!staging.open() || bytes.empty() || bytes.size() > kMaxTransferChunk || offset != staging.received ||
        bytes.size() > staging.offer.image_size - offset) {
        return fail(Error::TransferChunkInvalid);
    }
    QV_TRY(e.fs->pwrite(staging.file, offset, bytes));
    // received advances only after a successful write, so a failed pwrite leaves the same offset
    // open for a retry.
    staging.received = offset + bytes.size();
    platform::check_failpoint(platform::failpoint::kAfterTransferChunk);
    return ok();
}

Status finish_transfer_staging(Engine& e, TransferStaging& staging) {
    // A partial image is refused but stays open, so later chunks can still complete it.
    if (!staging.open() || staging.received != staging.offer.image_size) return fail(Error::TransferChunkInvalid);
    Status synced = e.fs->sync(staging.file);
    // The failpoint is reached only after a successful sync; reset closes the file either way, and
    // the sync's status is returned.
    if (synced) platform::check_failpoint(platform::failpoint::kAfterTransferStage);
    reset_transfer_staging(e, staging);
    return synced;
}

void reset_transfer_staging(Engine& e, TransferStaging& staging) {
    if (staging.file.valid()) e.fs->close(staging.file);
    staging.file = {};
}

Result<Digest> hash_file_sha256(platform::Fs& fs, platform::Dir dir, std::string_view name) {
    platform::OpenFlags flags;
    flags.nofollow = true;
    QV_ASSIGN_OR_RETURN(platform::File file, fs.open_at(dir, name, flags));
    std::vector<uint8_t> block(kTransferCopyBlock);
    Sha256 hash;
    // The loop stops on a zero-byte read rather than a known size, and each pass advances by
    // however many bytes came back.
    for (uint64_t offset = 0;;) {
        auto n = fs.pread(file, offset, block);
        if (!n) {
            fs.close(file);
            return fail(n.error());
        }
        if (*n == 0) break;
        hash.update(std::span<const uint8_t>(block.data(), *n));
        offset += *n;
    }
    fs.close(file);
    return hash.finish();
}

}  // namespace qv
