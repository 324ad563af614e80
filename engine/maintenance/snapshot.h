// The snapshot: makes the database image durable and records it in an
// applied barrier, from which a restart rebuilds; a standalone voter then
// trims its log to the barrier and reclaims what the trim frees.
//
// It runs in three steps so that a node can do the long middle one without
// its mutex: prepare and finish need the engine to themselves, the image
// step only that nothing else uses the write connection or current.db
// (`Engine::image_busy`).
#pragma once

#include <optional>

#include "engine/engine.h"
#include "engine/store/applied_barrier_format.h"
#include "util/result.h"

namespace qv {

struct SnapshotPlan {
    // The applied state the image holds once the step is done, as the
    // barrier names it; its generation and page count come at the finish.
    AppliedBarrier barrier;
    bool fold = false;  // the write connection's WAL goes into the image first
};

// The checks, the journal sync, and the plan; none when the durable state
// slot already reaches the applied slot. Errors: StorageFailed,
// RoleCannotWrite (no local store), WriteInFlight (a write or an image job
// holds the image), TransferPinInProgress (a transfer is copying it),
// TransactionOpen, the pending rebuild's, and the journal sync's.
Result<std::optional<SnapshotPlan>> snapshot_prepare(Engine& engine);
// Folds the WAL when planned and syncs the image; its size in bytes. A
// read still in its snapshot holds frames of the WAL, which would make the
// fold fail as busy: the caller sees to it that no read of the pool runs
// (a node holds new reads back until the running ones are done; it never
// waits for them here). The checkpoint's errors (SqliteBusy, ...),
// NoDatabaseImage, the sync's. Marks nothing failed.
Result<uint64_t> snapshot_image(Engine& engine, const SnapshotPlan& plan);
// Writes the planned barrier and moves the durable state to it; a
// standalone voter then trims, and reclaims unless its node does that
// apart. The barrier write's errors, then those of the trim decision and
// the reclamation.
Status snapshot_finish(Engine& engine, const SnapshotPlan& plan, uint64_t image_bytes);

// The three steps at once; no read of the pool may run (see
// snapshot_image).
Status engine_snapshot(Engine& engine);

}  // namespace qv
