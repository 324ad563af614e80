// The sender's side of a state transfer: a consistent copy of current.db
// pinned in `transfer-pin.db` beside its fresh applied barrier, read back
// chunk by chunk while it streams, and deleted afterwards.
//
// The pin runs in four steps so that the node mutex is held only for the
// short ones: prepare (the pin file and the pin's connection, without the
// mutex), begin (snapshot and barrier, under it), copy (without it), end
// (under it again). Between begin and end the engine's
// `transfer_pin_active` keeps everything that would rewrite current.db away.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/sql/sqlite_connection.h"
#include "engine/store/applied_barrier_format.h"
#include "engine/transfer/transfer_offer_format.h"
#include "engine/transfer/transfer_staging.h"
#include "util/result.h"

namespace qv {

// What preparing a pin reads of the engine, under the node mutex.
struct TransferPinSource {
    std::string database_path;  // current.db
    // The read pool's close_all() count: whatever changes current.db
    // behind SQLite's back closes the pool first, under the mutex or with
    // an image job running.
    uint64_t image_closes = 0;
    bool image_job = false;
    // The decided registry's configuration, whose blob goes with the pin.
    std::optional<uint64_t> configuration_id;
};

struct TransferPin {
    TransferPinSource source;  // as the pin was prepared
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

TransferPinSource transfer_pin_source(const Engine& engine);

// Without the node mutex, as the one transfer of its node: lets go of what
// `pin` held, then creates transfer-pin.db, opens current.db on the pin's
// connection (no transaction yet: the snapshot is still to come) and reads
// the registry blob. Creating and deleting sync the directory, and opening
// takes SQLite's process-wide locks, which a client's read may keep.
// NoDatabaseImage without current.db; the file's and SQLite's errors.
Status prepare_transfer_pin(platform::Fs& fs, platform::Dir data_dir, const TransferPinSource& source,
                            TransferPin& pin);

// Under the node mutex: the prepared connection still sees current.db as
// it is, so that begin may use it. False once the pool has closed since
// the source was read, when an image job was running then, or when the
// registry moved on; the caller prepares again.
bool transfer_pin_prepared(const Engine& engine, const TransferPin& pin);

// Under the engine's one caller (a node's mutex), no read of the pool
// running (see snapshot_image), on a pin prepared and still so: takes a
// snapshot (checkpoint, sync, new barrier), begins the copy's read
// transaction and marks the pin in progress. StateUnavailable without a
// valid barrier at the applied slot or on a pin no longer prepared,
// TransferPinInProgress while another pin runs, StateMismatch when
// current.db is not the barrier's size; the snapshot's errors otherwise. On
// failure no pin is in progress; the caller releases what was prepared.
Status begin_transfer_pin(Engine& engine, TransferPin& pin);

// Prepares and begins at once, for a caller that alone drives the engine
// and holds no node mutex (tools, tests). On failure nothing is left.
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

// Closes transfer-pin.db and deletes it; nothing when none was created.
void release_transfer_pin(platform::Fs& fs, platform::Dir data_dir, TransferPin& pin);

}  // namespace qv
