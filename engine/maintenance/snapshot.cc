#include "engine/maintenance/snapshot.h"

#include "engine/engine_pump.h"
#include "engine/maintenance/reclamation.h"
#include "engine/sql/image_file.h"
#include "engine/store/applied_barrier.h"
#include "engine/maintenance/trim_decision.h"
#include "engine/maintenance/wal_checkpoint.h"
#include "platform/clock.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

AppliedBarrier planned_barrier(const Engine& e) {
    const AppliedState& a = e.applied;
    AppliedBarrier b;
    b.database_id = e.database_id;
    b.last_write_batch_id = a.last_write_batch_id;
    b.applied_slot = a.applied_slot;
    // The configuration a rebuild from this barrier steps the history with.
    b.configuration_id = a.history_configuration_id;
    b.last_write_slot = a.last_write_slot;
    b.page_size = a.page_size;
    b.history_digest = a.history_digest;
    b.chain_head = a.chain_head;
    return b;
}

}  // namespace

Result<std::optional<SnapshotPlan>> snapshot_prepare(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    if (!e.capabilities.has_local_store) return fail(Error::RoleCannotWrite);
    // A write executing outside the mutex, or an image job, holds the image.
    if (e.write_executing || e.image_busy) return fail(Error::WriteInFlight);
    // A transfer is copying current.db: the checkpoint would rewrite it.
    if (e.transfer_pin_active) return fail(Error::TransferPinInProgress);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));
    if (e.live_open) return fail(Error::TransactionOpen);
    // Folding a transaction the log has not decided would make it durable.
    if (undecided_write_visible(e)) return fail(Error::WriteInFlight);
    if (e.applied.durable_state_slot >= e.applied.applied_slot) return std::optional<SnapshotPlan>();
    // Commit records alone are appended without a sync; a barrier naming a
    // slot whose commit a power cut could still take would let the image get
    // ahead of the log.
    QV_TRY(sync_journal(e));
    return std::optional<SnapshotPlan>(SnapshotPlan{planned_barrier(e), e.sql.connection_open()});
}

Result<uint64_t> snapshot_image(Engine& e, const SnapshotPlan& plan) {
    if (plan.fold) {
        QV_ASSIGN_OR_RETURN(sqlite3* connection, e.sql.write_connection());
        QV_TRY(checkpoint_wal_truncate(connection));
    }
    platform::check_failpoint(platform::failpoint::kBeforeDbSync);
    QV_ASSIGN_OR_RETURN(uint64_t image_bytes, sync_current_db(e));
    platform::check_failpoint(platform::failpoint::kAfterDbSync);
    return image_bytes;
}

Status snapshot_finish(Engine& e, const SnapshotPlan& plan, uint64_t image_bytes) {
    if (plan.fold) {
        // The capture reads the next transaction from the start of the
        // emptied WAL.
        e.sql.wal_frames_captured = 0;
        e.sql.wal_frames_committed = 0;
        e.wal_frames_decided = 0;
    }
    AppliedState& a = e.applied;
    // The counter moves on even when the write fails, so a retry never
    // overwrites the newest barrier on disk.
    a.barrier_generation++;
    AppliedBarrier b = plan.barrier;
    b.generation = a.barrier_generation;
    b.page_count = image_bytes / b.page_size;
    QV_TRY(applied_barrier_write(*e.fs, e.journal->consensus_dir(), b));
    a.durable_state_slot = b.applied_slot;
    a.barrier_last_write_slot = b.last_write_slot;
    a.anchor_history_digest = b.history_digest;
    e.anchor_time_ns = platform::monotonic_ns();

    // A cluster trims on the anchors its voters report; a group of one
    // trims to its own barrier at once.
    if (e.standalone && e.capabilities.votes && e.trim.trim_slot < a.durable_state_slot) {
        QV_TRY(propose_trim_decision(e, a.durable_state_slot, a.anchor_history_digest));
        if (!e.reclaims_apart) QV_TRY(reclaim_storage(e));
    }
    return ok();
}

Status engine_snapshot(Engine& e) {
    QV_ASSIGN_OR_RETURN(std::optional<SnapshotPlan> plan, snapshot_prepare(e));
    if (!plan) return ok();
    QV_ASSIGN_OR_RETURN(uint64_t image_bytes, snapshot_image(e, *plan));
    return snapshot_finish(e, *plan, image_bytes);
}

}  // namespace qv
