#include "engine/engine_pump.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "engine/consensus/core_fatal.h"
#include "engine/journal/journal_iterator.h"
#include "platform/clock.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

bool needs_sync(std::span<const PersistRecord> records) {
    return std::any_of(records.begin(), records.end(), [](const PersistRecord& r) {
        return r.kind == JournalRecordKind::promise || r.kind == JournalRecordKind::accept;
    });
}

Status append_records(Engine& e, std::span<const PersistRecord> records) {
    if (records.empty()) return ok();
    if (Status st = e.journal->append(records); !st) return engine_fail(e, st.error());
    e.journal_unsynced = true;
    return ok();
}

Status push_outbox(Engine& e, const PaxosMessage& m) {
    try {
        e.outbox.push_back(m);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    return ok();
}

// Messages to self wait in the loop-back buffer; everything else goes out.
Status route_message(Engine& e, const PaxosMessage& m) {
    if (m.to != e.node_id) return push_outbox(e, m);
    if (e.loopback.size() == kLoopbackCapacity) paxos_fatal("engine: broken invariant: loop-back buffer full");
    e.loopback.push_back(m);
    return ok();
}

// Serves one learn request from the journal: the commits of its range, from
// this node to the requester. The read covers the segments that may hold the
// range and ends once every slot of it went out, so its cost follows the
// range, not the journal.
Status serve_learn(Engine& e, const LearnRequest& request) {
    uint64_t first = request.from_slot;
    uint64_t last = request.count == 0 ? first : first + (request.count - 1);
    if (last < first) last = UINT64_MAX;
    // Slots still to send, one bit each from `first`, while the range fits.
    const bool counted = last - first < 64;
    uint64_t missing = !counted ? 0 : last - first == 63 ? ~uint64_t(0) : (uint64_t(1) << (last - first + 1)) - 1;
    JournalIterator it(*e.journal, first, last);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> rec, it.next());
        if (!rec) return ok();
        if (rec->kind != JournalRecordKind::commit || rec->slot < first || rec->slot > last) continue;
        PaxosMessage m;
        m.kind = MessageKind::commit;
        m.from = e.node_id;
        m.to = request.requester;
        m.value = rec->value;
        m.slot = rec->slot;
        m.decided_slot = e.core->decided_slot;
        QV_TRY(push_outbox(e, m));
        if (!counted) continue;
        missing &= ~(uint64_t(1) << (rec->slot - first));
        if (missing == 0) return ok();
    }
}

// What a pump has applied so far, against its step.
struct ApplyStep {
    size_t entries = 0;
    uint64_t page_bytes = 0;
    bool spent(const Engine& e) const {
        return e.apply_in_steps && (entries >= kApplyStepEntries || page_bytes >= kApplyStepPageBytes);
    }
};

// Applies entries in slot order until one must wait or the step is spent;
// the number applied, the entry handed to an image job not counted. An
// entry waits while a job runs, and while a read runs when its pages would
// go into current.db (`reads_run` then set): a client's read may take
// seconds, and the pump runs under the node mutex, which consensus needs
// meanwhile. Such an entry also waits while a transfer pin keeps the file
// as it is. Nothing moves the applied slot while entries wait but a rebuild
// or an install, which bring the image past them (see apply_decided); each
// one applied must still follow the applied slot, which apply checks.
Result<size_t> apply_until_waiting(Engine& e, std::span<const DecidedEntry> entries, bool& reads_run,
                                   ApplyStep& step) {
    size_t n = 0;
    for (; n < entries.size() && !e.image_busy && !step.spent(e); n++) {
        const bool pages = apply_writes_pages(e, entries[n]);
        if (pages) {
            if (e.pages_wait_for_pin) break;
            if (!e.sql.read_pool.idle_or_hold(ReadHold::apply)) {
                reads_run = true;
                break;
            }
        }
        QV_TRY(apply_decided_entry(e, entries[n]));
        if (e.image_busy) break;
        step.entries++;
        if (pages) step.page_bytes += uint64_t(entries[n].value.command.write.page_count) * e.applied.page_size;
    }
    return n;
}

// A rebuild replays every decided slot the journal holds, an install
// starts from a later image: entries that waited below the applied slot
// are in the image already.
void drop_applied_backlog(Engine& e) {
    std::vector<DecidedEntry>& backlog = e.apply_backlog;
    auto done = std::find_if(backlog.begin(), backlog.end(),
                             [&](const DecidedEntry& entry) { return entry.slot > e.applied.applied_slot; });
    backlog.erase(backlog.begin(), done);
}

// The entries that waited go first; whatever waits now, or lies past the
// step, keeps the entries after it for a later pump. Reads held for an
// apply are let go once no entry waits for them, also between steps; the
// node wakes them as the applied slot moves, or at its next tick.
Status apply_decided(Engine& e, std::span<const DecidedEntry> decided) {
    std::vector<DecidedEntry>& backlog = e.apply_backlog;
    drop_applied_backlog(e);
    bool reads_run = false;
    ApplyStep step;
    if (!backlog.empty()) {
        QV_ASSIGN_OR_RETURN(size_t done, apply_until_waiting(e, backlog, reads_run, step));
        backlog.erase(backlog.begin(), backlog.begin() + std::ptrdiff_t(done));
    }
    size_t applied = 0;
    if (backlog.empty()) {
        QV_ASSIGN_OR_RETURN(applied, apply_until_waiting(e, decided, reads_run, step));
    }
    if (!reads_run) e.sql.read_pool.end_hold(ReadHold::apply);
    try {
        backlog.insert(backlog.end(), decided.begin() + std::ptrdiff_t(applied), decided.end());
    } catch (const std::bad_alloc&) {
        return engine_fail(e, Error::OutOfMemory);
    }
    return ok();
}

// Steps 1 to 8 of one pass over the current output.
Status pump_pass(Engine& e) {
    PaxosOutput& out = *e.output;
    bool accepts_released = false;
    std::span<const PersistRecord> records = out.records();
    if (!records.empty()) {
        QV_TRY(append_records(e, records));
        if (needs_sync(records)) {
            platform::check_failpoint(platform::failpoint::kAfterAcceptAppend);
            // Another voter's acceptance does not wait for ours: the accepts
            // leave before this node's sync, so the group's round trip and
            // our fsync overlap.
            size_t released = 0;
            for (const PaxosMessage& m : out.unconfirmed_messages()) {
                if (m.kind != MessageKind::accept) continue;
                if (m.to == e.node_id) paxos_fatal("engine: broken invariant: accept addressed to self");
                QV_TRY(push_outbox(e, m));
                released++;
            }
            accepts_released = true;
            Status flushed = ok();
            if (released != 0 && e.flush) flushed = e.flush();
            if (e.accept_delay_ms != 0) platform::sleep_ms(e.accept_delay_ms);
            QV_TRY(sync_journal(e));
            if (!flushed) {
                out.confirmWritesDurable();
                return flushed;
            }
            platform::check_failpoint(platform::failpoint::kAfterAcceptSync);
        }
    }
    out.confirmWritesDurable();
    if (!out.decided().empty()) platform::check_failpoint(platform::failpoint::kAfterCommitSyncBeforeApply);

    for (const PaxosMessage& m : out.messagesSlice()) {
        if (accepts_released && m.kind == MessageKind::accept) continue;
        QV_TRY(route_message(e, m));
    }

    size_t records_before_apply = out.records().size();
    QV_TRY(apply_decided(e, out.decided()));
    // Trim markers adopted while applying reach the disk with the next sync.
    QV_TRY(append_records(e, out.records().subspan(records_before_apply)));
    out.confirmWritesDurable();

    e.journal->highest_decided_slot = std::max(e.journal->highest_decided_slot, e.core->decided_slot);
    paxos_advance_memory_floor(*e.core, e.journal->highest_journaled_slot);

    for (const LearnRequest& request : out.learn_requests()) QV_TRY(serve_learn(e, request));
    return ok();
}

// Feeds the loop-back buffer to the core; the last dispatch's output is the
// next pass's.
Status feed_loopback(Engine& e) {
    std::vector<PaxosMessage> batch;
    batch.swap(e.loopback);
    e.loopback.reserve(kLoopbackCapacity);
    for (const PaxosMessage& m : batch) QV_TRY(paxos_dispatch_message(*e.core, m, *e.output));
    return ok();
}

}  // namespace

Status sync_journal(Engine& e) {
    if (Status st = e.journal->sync(); !st) return engine_fail(e, st.error());
    e.journal_unsynced = false;
    return ok();
}

Status engine_pump(Engine& e) {
    for (;;) {
        QV_TRY(pump_pass(e));
        e.output->reset();
        if (e.loopback.empty()) return ok();
        QV_TRY(feed_loopback(e));
    }
}

Status open_time_pump(Engine& e) {
    PaxosOutput& out = *e.output;
    for (;;) {
        if (!out.records().empty()) {
            QV_TRY(append_records(e, out.records()));
            if (e.accept_delay_ms != 0) platform::sleep_ms(e.accept_delay_ms);
            QV_TRY(sync_journal(e));
        }
        out.confirmWritesDurable();
        for (const PaxosMessage& m : out.messagesSlice()) QV_TRY(route_message(e, m));
        // The election fills gaps and re-decides accepted values above the
        // last commit; leaving them unapplied would refuse every write until
        // the next open.
        size_t records_before_apply = out.records().size();
        for (const DecidedEntry& entry : out.decided()) QV_TRY(apply_decided_entry(e, entry));
        if (out.records().size() > records_before_apply) {
            QV_TRY(append_records(e, out.records().subspan(records_before_apply)));
            QV_TRY(sync_journal(e));
        }
        out.confirmWritesDurable();
        e.journal->highest_decided_slot = std::max(e.journal->highest_decided_slot, e.core->decided_slot);
        paxos_advance_memory_floor(*e.core, e.journal->highest_journaled_slot);
        out.reset();
        if (e.loopback.empty()) return ok();
        QV_TRY(feed_loopback(e));
    }
}

}  // namespace qv
