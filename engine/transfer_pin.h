// The sender's side of a state transfer: a consistent copy of current.db
// pinned in `transfer-pin.db` beside its fresh applied barrier, read back
// chunk by chunk while it streams, and deleted afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/store/applied_barrier_format.h"
#include "engine/transfer_offer_format.h"
#include "engine/transfer_staging.h"
#include "util/result.h"

namespace qv {


struct TransferPin {
    AppliedBarrier barrier;
    platform::File file;  // transfer-pin.db
    TransferOffer offer;
    // The decided registry's blob file, sent ahead of the offer so that a
    // member still waiting to join can install it; empty: none.
    std::vector<uint8_t> registry_blob;
};

// Takes a snapshot (checkpoint, sync, new barrier) and copies current.db into
// a new transfer-pin.db in 64 KiB blocks, hashing while it copies, so the
// offer describes exactly the barrier's image. The caller keeps every write
// away from current.db meanwhile (the node mutex). StateUnavailable without a
// valid barrier; the snapshot's and the copy's errors otherwise. On failure
// no pin file is left behind.
Result<TransferPin> pin_transfer_image(Engine& engine);

// Reads image bytes at `offset` from the pin; fewer only at its end.
Result<size_t> read_transfer_pin(platform::Fs& fs, const TransferPin& pin, uint64_t offset,
                                 std::span<uint8_t> out);

// Closes transfer-pin.db and deletes it.
void release_transfer_pin(platform::Fs& fs, platform::Dir data_dir, TransferPin& pin);

}  // namespace qv
