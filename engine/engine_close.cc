// engine_close and the rebuild: the two places that let go of the write
// connection while the image may hold a transaction the log never decided.
#include "engine/engine.h"
#include "engine/engine_pump.h"
#include "platform/stderr_lock.h"

namespace qv {

namespace {

void log_rebuild_short(uint64_t applied_before, uint64_t reached) {
    platform::write_log_line(platform::LogLevel::error,
                             "image rebuild incomplete: applied " + std::to_string(applied_before) +
                                 " before, the journal replays only to " + std::to_string(reached) +
                                 "; the member stops rather than apply past a gap");
}

// With a transaction in the WAL that no journal holds, a default close would
// fold it into current.db.
WalOnClose wal_on_close(const Engine& e) {
    bool undecided = e.failed || e.needs_rebuild || e.in_flight.active;
    return undecided ? WalOnClose::keep : WalOnClose::checkpoint;
}

}  // namespace

Result<RebuildJob> plan_rebuild(Engine& e) {
    // The rebuild rewrites current.db, which a transfer is copying.
    if (e.transfer_pin_active) return fail(Error::TransferPinInProgress);
    // An image job is using the write connection or writing the file.
    if (e.image_busy) return fail(Error::WriteInFlight);
    // The replay rewrites current.db in place.
    e.sql.read_pool.close_all();
    e.pages_written.reset();
    close_write_connection(e.sql, WalOnClose::keep);
    e.in_flight = {};
    e.wal_salt = {};
    e.wal_decided_salt = {};
    e.wal_frames_decided = 0;
    // The replay reads commits no sync may have covered yet; their pages
    // must not reach the image before they reach the disk.
    if (e.journal_unsynced) QV_TRY(sync_journal(e));
    RebuildJob job{e.fs, e.data_dir.root(), &e.payloads, {}, e.applied, e.applied.applied_slot, 0};
    QV_ASSIGN_OR_RETURN(job.journal, snapshot_journal(*e.journal));
    // Commits journaled above the core's decided slot wait for the core to
    // hand them over: the next decided entry must follow the applied slot.
    job.last_slot = e.core->decided_slot;
    return job;
}

Status replay_rebuild(RebuildJob& job) {
    return rebuild_image_from_journal(job.journal, *job.payloads, job.root, job.state, job.last_slot);
}

Status finish_rebuild(Engine& e, RebuildJob& job, const Status& replayed) {
    // A joiner may have taken its configuration's registry meanwhile.
    job.state.configuration_id = e.applied.configuration_id;
    e.applied = job.state;
    // A replay that fails part way leaves the applied state wherever it got
    // to, which no longer matches the core's: nothing may go on from it.
    if (!replayed) return engine_fail(e, replayed.error());
    // The core goes on from the slot applied before: an image that stops
    // short of it would have the next decided slot applied over a gap.
    if (e.applied.applied_slot < job.applied_before) {
        log_rebuild_short(job.applied_before, e.applied.applied_slot);
        return engine_fail(e, Error::RebuildIncomplete);
    }
    e.needs_rebuild = false;
    return ok();
}

Status rebuild_image(Engine& e) {
    // A node's pump hands the rebuild to its worker once no read runs.
    if (e.rebuilds_apart) return fail(e.transfer_pin_active ? Error::TransferPinInProgress : Error::WriteInFlight);
    QV_ASSIGN_OR_RETURN(RebuildJob job, plan_rebuild(e));
    Status replayed = replay_rebuild(job);
    return finish_rebuild(e, job, replayed);
}

void engine_close(std::unique_ptr<Engine> engine) {
    if (!engine) return;
    Engine& e = *engine;
    bool open = e.sql.connection_open();
    WalOnClose wal = wal_on_close(e);
    // First, so that the write connection's close is the last one and may
    // fold a decided WAL into the image.
    e.sql.read_pool.close_all();
    close_write_connection(e.sql, wal);
    // The kept WAL would still show the undecided transaction to whoever
    // opens current.db next; only the decided frames stay.
    if (open && wal == WalOnClose::keep) {
        (void)cut_wal_after(*e.fs, e.data_dir.root(), e.sql.page_size, e.wal_decided_salt, e.wal_frames_decided);
    }
    // The journal closes its segment and consensus/, the store payloads/,
    // the data directory its LOCK and itself, in that order.
    e.journal.reset();
    e.payloads = PayloadStore();
    e.data_dir.close();
    engine.reset();
}

}  // namespace qv
