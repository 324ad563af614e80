// Applying one decided entry: the write's pages into current.db, the write
// chain, the history digest, the rings, and the trim state.
#include <algorithm>
#include <string>

#include "engine/engine_pump.h"
#include "engine/store/data_dir.h"
#include "engine/store/hash_chain.h"
#include "platform/failpoint.h"
#include "platform/stderr_lock.h"
#include "util/hex.h"

namespace qv {

namespace {

void forget_in_flight(Engine& e) { e.in_flight = {}; }

std::string digest_prefix(const Digest& d) { return hex_bytes_in_order(std::span<const uint8_t>(d.data(), 4)); }

void log_trim(std::string_view outcome, uint64_t s, const TrimState& held, const TrimCommand& t) {
    std::string line = "trim " + std::string(outcome) + ": decision=" + std::to_string(s) + " adopted=(" +
                       std::to_string(held.decision_slot) + "," + std::to_string(held.trim_slot) + "," +
                       digest_prefix(held.anchor_digest) + ") record=(" + std::to_string(t.trim_slot) + "," +
                       digest_prefix(t.anchor_digest) + ")";
    platform::write_log_line(platform::LogLevel::error, line);
}

void log_out_of_order(uint64_t s, uint64_t applied) {
    platform::write_log_line(platform::LogLevel::error, "apply out of order: slot " + std::to_string(s) +
                                                            " decided, applied " + std::to_string(applied));
}

// Everything before pages go into current.db behind SQLite's back. The
// image must never get ahead of the journal across a power cut.
Status sync_before_pages(Engine& e) {
    platform::check_failpoint(platform::failpoint::kBeforeApply);
    if (e.journal_unsynced) QV_TRY(sync_journal(e));
    return ok();
}

// No read may be looking, and no kept connection may trust its cache
// afterwards. The pump applies such an entry only once the pool is idle
// (see apply_decided), so closing never waits for a read here.
void clear_image_readers(Engine& e) {
    e.sql.read_pool.close_all();
    (void)e.fs->unlink(e.data_dir.root(), data_dir_name::kCurrentDbWal);
    (void)e.fs->unlink(e.data_dir.root(), data_dir_name::kCurrentDbShm);
}

Status write_checked_pages(platform::Fs& fs, platform::Dir root, CheckedPayload& checked) {
    platform::OpenFlags flags;
    flags.write = true;
    flags.create = true;
    flags.nofollow = true;
    auto db = fs.open_at(root, data_dir_name::kCurrentDb, flags);
    if (!db) return fail(db.error());
    Status st = checked.write_pages(*db);
    fs.close(*db);
    return st;
}

Status write_pages(Engine& e, const WriteEntry& w) {
    QV_TRY(sync_before_pages(e));
    // Checked whole before anything is touched: a damaged payload leaves the
    // image as it was.
    auto checked = e.payloads.check_payload({e.database_id, e.applied.page_size, w});
    if (!checked) return engine_fail(e, checked.error());
    clear_image_readers(e);
    if (Status st = write_checked_pages(*e.fs, e.data_dir.root(), *checked); !st) return engine_fail(e, st.error());
    return ok();
}

Status check_chain(const Engine& e, uint64_t s, const WriteEntry& w) {
    const AppliedState& a = e.applied;
    bool database_match = w.database_id == e.database_id;
    bool self_check = chain_step(w.base_chain, w) == w.result_chain;
    if (!database_match || w.base_chain != a.chain_head || w.base_slot != a.last_write_slot || !self_check) {
        log_chain_mismatch({s, &w, a.chain_head, a.last_write_slot, database_match, self_check});
        return fail(Error::ChainMismatch);
    }
    return ok();
}

bool pages_in_image(const Engine& e, uint64_t s, const WriteEntry& w) {
    return e.pages_written && e.pages_written->slot == s && e.pages_written->batch_id == w.batch_id;
}

// Pages apply would write straight into current.db, enough of them to
// hold the node mutex too long.
bool pages_go_to_worker(const Engine& e, const DecidedEntry& entry) {
    if (!e.pages_to_worker || !apply_writes_pages(e, entry)) return false;
    return uint64_t(entry.value.command.write.page_count) * e.applied.page_size >= kWorkerPagesMinBytes;
}

// The slot stays unapplied until the worker is done: the applied state
// always describes what the image holds.
Status hand_pages_to_worker(Engine& e, const DecidedEntry& entry) {
    if (Status st = check_chain(e, entry.slot, entry.value.command.write); !st) return engine_fail(e, st.error());
    QV_TRY(sync_before_pages(e));
    clear_image_readers(e);
    e.sql.read_pool.hold(ReadHold::image_job);
    begin_image_job(e);
    e.pages_due = entry;
    return ok();
}

Status apply_write(Engine& e, uint64_t s, const WriteEntry& w) {
    AppliedState& a = e.applied;
    if (Status st = check_chain(e, s, w); !st) return engine_fail(e, st.error());
    if (e.in_flight.active) {
        // Our own write: its pages are in the image already.
        if (e.in_flight.batch_id != w.batch_id) {
            e.needs_rebuild = true;
        } else {
            e.wal_decided_salt = e.wal_salt;
            e.wal_frames_decided = e.sql.wal_frames_captured;
        }
        forget_in_flight(e);
    } else if (e.sql.connection_open() || e.transfer_pin_active) {
        // SQLite holds the image, or a transfer is copying it; the rebuild
        // brings this write in.
        e.needs_rebuild = true;
    } else if (!pages_in_image(e, s, w)) {
        QV_TRY(write_pages(e, w));
    }
    e.pages_written.reset();
    a.chain_head = w.result_chain;
    a.last_write_slot = s;
    a.last_write_batch_id = w.batch_id;
    e.applied_writes[s % kAppliedWriteRingSize] = {w.batch_id, s};
    return ok();
}

Status write_trim_file(Engine& e) {
    if (Status st = write_trim_record(*e.fs, e.journal->consensus_dir(), e.trim); !st) {
        return engine_fail(e, st.error());
    }
    return ok();
}

void count_ignored(Engine& e) {
    if (e.trim_ignored != UINT64_MAX) e.trim_ignored++;
}

Status apply_trim(Engine& e, uint64_t s, const TrimCommand& t) {
    TrimState& held = e.trim;
    bool same = t.configuration_id == held.configuration_id && t.anchor_digest == held.anchor_digest;
    if (s == held.decision_slot) {
        if (t.trim_slot == held.trim_slot && same) return ok();
        log_trim("diverged", s, held, t);
        return engine_fail(e, Error::TrimRegression);
    }
    if (s < held.decision_slot || t.trim_slot < held.trim_slot) {
        log_trim("ignore_stale", s, held, t);
        count_ignored(e);
        return ok();
    }
    if (t.trim_slot == held.trim_slot) {
        if (same) {
            log_trim("ignore_duplicate", s, held, t);
            count_ignored(e);
            return ok();
        }
        log_trim("diverged", s, held, t);
        return engine_fail(e, Error::TrimRegression);
    }
    // A decision the core cannot take is refused before TRIM records it: a
    // bad decision persisted would fail every later open.
    PaxosCore& core = *e.core;
    if (t.trim_slot > core.decided_slot) return engine_fail(e, Error::InvalidSlot);
    TrimMarker marker{s, t.trim_slot, t.anchor_digest};
    bool marker_moves = s > core.trim_marker.decision_slot;
    if (marker_moves && t.trim_slot < core.trim_marker.trim_slot) return engine_fail(e, Error::TrimRegression);

    held.decision_slot = s;
    held.trim_slot = t.trim_slot;
    held.configuration_id = t.configuration_id;
    held.anchor_digest = t.anchor_digest;
    platform::check_failpoint(platform::failpoint::kBeforeTrimFile);
    QV_TRY(write_trim_file(e));
    platform::check_failpoint(platform::failpoint::kAfterTrimFile);
    if (marker_moves) {
        if (Status st = paxos_adopt_trim_marker(core, marker, *e.output); !st) return engine_fail(e, st.error());
    }
    if (s > e.journal->trim_marker.decision_slot) e.journal->trim_marker = marker;
    return ok();
}

Status apply_pin_add(Engine& e, const PinAddCommand& p) {
    TrimState& held = e.trim;
    auto pins = std::span(held.pins.data(), held.pin_count);
    bool exists = std::any_of(pins.begin(), pins.end(), [&](const RetentionPin& r) { return r.pin_id == p.pin_id; });
    if (exists || held.pin_count == kMaxRetentionPins) return ok();
    held.pins[held.pin_count++] = {p.pin_id, p.pinned_slot, p.half_b, p.half_c};
    return write_trim_file(e);
}

Status apply_pin_remove(Engine& e, const PinRemoveCommand& p) {
    TrimState& held = e.trim;
    for (uint8_t i = 0; i < held.pin_count; i++) {
        if (held.pins[i].pin_id != p.pin_id) continue;
        held.pins[i] = held.pins[held.pin_count - 1];
        held.pins[held.pin_count - 1] = {};
        held.pin_count--;
        return write_trim_file(e);
    }
    return ok();
}

Status apply_command(Engine& e, uint64_t s, const Command& c) {
    switch (c.kind) {
        case CommandKind::noop:
        case CommandKind::pair:
            return ok();
        case CommandKind::write:
            return apply_write(e, s, c.write);
        case CommandKind::trim:
            return apply_trim(e, s, c.trim);
        case CommandKind::pin_add:
            return apply_pin_add(e, c.pin_add);
        case CommandKind::pin_remove:
            return apply_pin_remove(e, c.pin_remove);
    }
    return ok();
}

}  // namespace

// The branches apply_decided_entry and apply_write take: our own write's
// pages are in the image already; with the write connection open or a
// transfer copying the image the rebuild brings the write in; otherwise
// apply writes them unless the worker did.
bool apply_writes_pages(const Engine& e, const DecidedEntry& entry) {
    if (!entry.value.is_command(CommandKind::write)) return false;
    if (e.in_flight.active && e.in_flight.slot == entry.slot) return false;
    if (e.sql.connection_open() || e.transfer_pin_active) return false;
    return !pages_in_image(e, entry.slot, entry.value.command.write);
}

PagesJob take_pages_job(Engine& e) {
    PagesJob job{e.fs, e.data_dir.root(), &e.payloads, e.database_id, e.applied.page_size, *e.pages_due};
    e.pages_due.reset();
    return job;
}

Status write_job_pages(const PagesJob& job) {
    const WriteEntry& w = job.entry.value.command.write;
    auto checked = job.payloads->check_payload({job.database_id, job.page_size, w});
    if (!checked) return fail(checked.error());
    return write_checked_pages(*job.fs, job.root, *checked);
}

Status finish_pages_job(Engine& e, const PagesJob& job, const Status& written) {
    end_image_job(e);
    e.sql.read_pool.end_hold(ReadHold::image_job);
    if (!written) return engine_fail(e, written.error());
    e.pages_written = AppliedWrite{job.entry.value.command.write.batch_id, job.entry.slot};
    return ok();
}

Status apply_decided_entry(Engine& e, const DecidedEntry& entry) {
    const PaxosValue& v = entry.value;
    uint64_t s = entry.slot;
    // Every chain and digest step assumes the slot just before it was the
    // last one applied: anything else would skip or repeat slots silently.
    if (s != e.applied.applied_slot + 1) {
        log_out_of_order(s, e.applied.applied_slot);
        return engine_fail(e, Error::SlotOutOfOrder);
    }
    // Another value took our slot, or a write came first: the image holds a
    // transaction the log did not decide. A value without pages below our
    // slot (a trim or a pin the leader proposed while our write ran outside
    // the node mutex) leaves it as it is.
    const bool own_slot = s == e.in_flight.slot && v.is_command(CommandKind::write);
    const bool pageless_below = s < e.in_flight.slot && !v.is_stop() && !v.is_command(CommandKind::write);
    if (e.in_flight.active && !own_slot && !pageless_below) {
        forget_in_flight(e);
        e.needs_rebuild = true;
    }
    if (pages_go_to_worker(e, entry)) return hand_pages_to_worker(e, entry);
    if (!v.is_stop()) QV_TRY(apply_command(e, s, v.command));

    AppliedState& a = e.applied;
    // The stop sign's own step belongs to the configuration it ends; the
    // rebuild takes the same steps, so live and rebuilt members agree.
    a.history_digest = history_step(a.history_digest, e.database_id, a.history_configuration_id, s, v);
    a.history_ring[s % kHistoryRingSize] = {s, a.history_digest};
    a.applied_slot = s;
    if (v.is_stop()) {
        if (v.stop.next_configuration_id > e.configuration_id) a.sealed = true;
        // Also when this member already serves the next configuration: the
        // rebuild rises the same way, whatever the member's id by then.
        a.history_configuration_id = std::max(a.history_configuration_id, v.stop.next_configuration_id);
    }
    return ok();
}

}  // namespace qv
