// The sender's side of a state transfer: a consistent copy of current.db
// pinned in `transfer-pin.db` beside its fresh applied barrier, read back
// chunk by chunk while it streams, and deleted afterwards.
//
// The pin runs in three steps so that the node mutex is held only for the
// short ones: begin (snapshot and barrier, under the mutex), copy (without
// it), end (under it again). Between begin and end the engine's
// `transfer_pin_active` keeps everything that would rewrite current.db away.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/engine.h"
#include "engine/sql/sqlite_connection.h"
#include "engine/store/applied_barrier_format.h"
#include "engine/transfer/transfer_offer_format.h"
#include "engine/transfer/transfer_staging.h"
#include "util/result.h"

namespace qv {

struct TransferPin {
    AppliedBarrier barrier;
    platform::File file;  // transfer-pin.db
    TransferOffer offer;
    // The decided registry's blob file, sent ahead of the offer so that a
    // member still waiting to join can install it; empty: none.
    std::vector<uint8_t> registry_blob;
    // current.db as the copy reads it: a connection of the pin's own, in a
    // read transaction begun right after the snapshot emptied the WAL, so
    // that SQLite folds no WAL frame into the file while it is open. Its
    // descriptor is SQLite's: closing one of our own on the file would drop
    // the POSIX locks SQLite holds on it.
    SqliteConnection image;
};

// Under the engine's one caller (a node's mutex), no read of the pool
// running (see snapshot_image): takes a snapshot (checkpoint, sync, new
// barrier), creates transfer-pin.db, opens current.db for the copy and
// marks the pin in progress. StateUnavailable without a
// valid barrier at the applied slot, TransferPinInProgress while another pin
// runs, NoDatabaseImage or StateMismatch when current.db is missing or not
// the barrier's size; the snapshot's errors otherwise. On failure nothing is
// left behind and no pin is in progress.
Result<TransferPin> begin_transfer_pin(Engine& engine);

// Without the node mutex: copies current.db into transfer-pin.db in 64 KiB
// blocks, hashing while it copies, so the offer describes exactly the
// barrier's image; then lets go of current.db. Touches nothing of the
// engine. SQLite's read errors, the pin file's write errors.
Status copy_transfer_pin(platform::Fs& fs, TransferPin& pin);

// Under the engine's one caller again, after the copy, whatever its outcome:
// the pin is no longer in progress (a postponed snapshot or rebuild may run).
// The pin file stays for the stream.
void end_transfer_pin(Engine& engine, TransferPin& pin);

// Reads image bytes at `offset` from the pin; fewer only at its end.
Result<size_t> read_transfer_pin(platform::Fs& fs, const TransferPin& pin, uint64_t offset,
                                 std::span<uint8_t> out);

// Closes transfer-pin.db and deletes it.
void release_transfer_pin(platform::Fs& fs, platform::Dir data_dir, TransferPin& pin);

}  // namespace qv
