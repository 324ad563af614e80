#include "engine/maintenance/reclamation.h"

#include <algorithm>
#include <new>

namespace qv {

namespace {

// What the core names now, sorted and without repeats. OutOfMemory.
Status note_core_names(const PaxosCore& core, std::vector<Digest>& names) {
    try {
        paxos_named_payloads(core, [&](const Digest& name) { names.push_back(name); });
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return ok();
}

}  // namespace

uint64_t reclamation_point(const Engine& e) {
    const AppliedState& a = e.applied;
    uint64_t point = e.trim.trim_slot;
    if (e.capabilities.has_local_store) point = std::min(point, a.durable_state_slot);
    if (e.retention_window != 0) {
        point = std::min(point, a.applied_slot < e.retention_window ? 0 : a.applied_slot - e.retention_window);
    }
    // A pin keeps every slot from its pinned slot on.
    for (uint8_t i = 0; i < e.trim.pin_count; i++) {
        uint64_t pinned = e.trim.pins[i].pinned_slot;
        point = std::min(point, pinned == 0 ? 0 : pinned - 1);
    }
    return point;
}

Result<std::optional<ReclamationPlan>> plan_reclamation(Engine& e) {
    if (e.trim.trim_slot == 0) return std::nullopt;
    const uint64_t point = reclamation_point(e);
    if (point == 0) return std::nullopt;
    JournalWriter& journal = *e.journal;
    auto& listed = journal.sealed_segments;
    size_t count = 0;
    while (count < listed.size() && listed[count].last_slot <= point) count++;
    // The write executing outside the mutex has stored a payload no journal
    // record names yet; a later pass collects.
    const bool collect = (count != 0 || e.payload_gc_watermark < e.trim.decision_slot) && !e.write_executing;
    if (count == 0 && !collect) return std::nullopt;

    ReclamationPlan plan;
    plan.decision_slot = e.trim.decision_slot;
    plan.collect = collect;
    // Taken first, and of the retained segments only: those that go are
    // deleted while the journal is read.
    QV_ASSIGN_OR_RETURN(plan.journal, snapshot_journal(journal));
    plan.journal.sealed.erase(plan.journal.sealed.begin(), plan.journal.sealed.begin() + std::ptrdiff_t(count));
    if (collect) QV_TRY(note_core_names(*e.core, plan.core_named));
    if (count != 0) {
        try {
            plan.segments.assign(listed.begin(), listed.begin() + std::ptrdiff_t(count));
        } catch (const std::bad_alloc&) {
            return fail(Error::OutOfMemory);
        }
        listed.erase(listed.begin(), listed.begin() + std::ptrdiff_t(count));
        auto manifest = journal.prepare_manifest();
        if (!manifest) {
            listed.insert(listed.begin(), plan.segments.begin(), plan.segments.end());
            return fail(manifest.error());
        }
        plan.manifest = std::move(*manifest);
    }
    if (collect) e.payloads.begin_collection();
    return std::optional<ReclamationPlan>(std::move(plan));
}

Status finish_reclamation(Engine& e, const ReclamationPlan& plan, const ReclamationOutcome& outcome) {
    JournalWriter& journal = *e.journal;
    // The sealed bytes of the segments that went came off as each went.
    if (!plan.segments.empty() && !outcome.manifest_written) {
        // Still in place, and perhaps listed on disk: a later pass takes
        // them (no other pass took from the front meanwhile). Out of memory,
        // they stay out of the list, strays the next open removes.
        auto& listed = journal.sealed_segments;
        try {
            listed.insert(listed.begin(), plan.segments.begin(), plan.segments.end());
        } catch (const std::bad_alloc&) {
        }
    }
    if (plan.collect) e.payloads.end_collection();
    if (outcome.collected) {
        e.payload_gc_watermark = std::max(e.payload_gc_watermark, plan.decision_slot);
    } else if (outcome.manifest_written && plan.decision_slot != 0) {
        // The payloads of the segments that went are owed a collection.
        e.payload_gc_watermark = std::min(e.payload_gc_watermark, plan.decision_slot - 1);
    }
    return outcome.status;
}

Status reclaim_storage(Engine& e) {
    QV_ASSIGN_OR_RETURN(std::optional<ReclamationPlan> plan, plan_reclamation(e));
    if (!plan) return ok();
    ReclamationOutcome outcome = carry_out_reclamation(*e.journal, e.payloads, *plan, [] { return false; });
    return finish_reclamation(e, *plan, outcome);
}

}  // namespace qv
