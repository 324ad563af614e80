// The receiver's side of a state transfer up to the install: the offer
// judged before any byte is written, the image bytes staged in order in
// `.transfer-install.db`, and the staged file synced once it is whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/engine.h"
#include "engine/transfer/transfer_offer_format.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kMaxTransferChunk = 1024 * 1024;
inline constexpr size_t kTransferCopyBlock = 64 * 1024;

struct TransferStaging {
    platform::File file;  // .transfer-install.db while open
    TransferOffer offer;
    uint64_t received = 0;
    // The engine's transfer_staging_generation this staging was handed.
    uint64_t generation = 0;

    bool open() const { return file.valid(); }
};

// TransferOfferInvalid unless the offer's page size is the engine's and its
// image size a whole number of pages no larger than `max_bytes` nor the
// engine's storage ceiling: an offer that could never install stages nothing.
Status check_transfer_offer(const Engine& engine, const TransferOffer& offer, uint64_t max_bytes);

// Node mutex held: the one place the staged file changes hands. Closes any
// previous staged file, then deletes `.transfer-install.db` and creates it
// empty for `offer`, under a new generation.
Status begin_transfer_staging(Engine& engine, const TransferOffer& offer, TransferStaging& staging);

// Writes one chunk at `offset`. TransferChunkInvalid when nothing is staged,
// the chunk is empty or over 1 MiB, not at the bytes received so far, or
// would pass the offered size; the write's error otherwise.
Status stage_transfer_chunk(Engine& engine, TransferStaging& staging, uint64_t offset,
                            std::span<const uint8_t> bytes);

// TransferChunkInvalid unless every offered byte arrived; then syncs and
// closes the staged file (failpoint "after_transfer_stage" in between).
Status finish_transfer_staging(Engine& engine, TransferStaging& staging);

// Closes the staged file when open; the file stays until the next offer.
void reset_transfer_staging(Engine& engine, TransferStaging& staging);

// The SHA-256 of a file's contents, read from offset 0 in 64 KiB blocks; the
// error of opening or reading otherwise. The file is closed in both cases.
Result<Digest> hash_file_sha256(platform::Fs& fs, platform::Dir dir, std::string_view name);

}  // namespace qv
