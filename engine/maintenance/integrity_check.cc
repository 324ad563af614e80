#include "engine/maintenance/integrity_check.h"

#include <cstring>
#include <optional>
#include <vector>

#include "engine/image_checks.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/data_dir.h"
#include "engine/store/hash_chain.h"
#include "engine/store/payload_validation.h"

namespace qv {

namespace {

// An image that cannot be opened fails the check; one an image job owns is
// not checked at all.
Result<bool> check_sqlite_image(Engine& e) {
    auto image = connect_image(e);
    if (!image) {
        if (image.error() == Error::WriteInFlight) return fail(image.error());
        return false;
    }
    // No image is only right while nothing has been decided.
    if (!*image) return e.core->decided_slot == 0;
    return image_passes_integrity_check((*image)->connection);
}

ChainStart walk_start(const Engine& e) {
    auto barrier = applied_barrier_load(*e.fs, e.journal->consensus_dir(), e.database_id);
    if (!barrier) return {chain_genesis(e.database_id), 0, 1};
    return {barrier->chain_head, barrier->last_write_slot, barrier->applied_slot + 1};
}

// A sealed segment holds no slot above its last: those that end below the
// slot the walk needs next have nothing left for it.
void drop_passed_segments(JournalSnapshot& journal, uint64_t next_slot) {
    size_t passed = 0;
    while (passed < journal.sealed.size() && journal.sealed[passed].last_slot < next_slot) passed++;
    journal.sealed.erase(journal.sealed.begin(), journal.sealed.begin() + std::ptrdiff_t(passed));
}

void check_payload(const IntegrityPlan& plan, const WriteEntry& w, IntegrityWalk& walk) {
    // Read whole rather than through the store's one piece buffer, which
    // an apply under the node mutex would otherwise wait for.
    Result<std::vector<uint8_t>> bytes = plan.payloads->load(w.payload_digest);
    if (!bytes) {
        if (bytes.error() == Error::PayloadMissing) walk.missing = true;
        walk.payloads_ok = false;
        return;
    }
    if (!validate_payload({plan.database_id, plan.page_size, w}, *bytes)) walk.payloads_ok = false;
}

void check_write(const IntegrityPlan& plan, const WriteEntry& w, uint64_t slot, ChainStart& at, IntegrityWalk& walk) {
    if (w.database_id != plan.database_id || w.base_slot != at.last_write_slot || w.base_chain != at.head ||
        chain_step(at.head, w) != w.result_chain) {
        walk.chain_ok = false;
    }
    check_payload(plan, w, walk);
    at.last_write_slot = slot;
    // The walk goes on from the entry's own claim, so one bad link is
    // reported without hiding whether the rest of the chain holds.
    at.head = w.result_chain;
}

// One pass from the segment that holds the next slot to the end of the
// snapshot; commits out of slot order wait for a later pass. Returns whether
// the pass consumed anything.
Result<bool> walk_pass(const IntegrityPlan& plan, JournalSnapshot& journal, ChainStart& at, IntegrityWalk& walk) {
    drop_passed_segments(journal, at.next_slot);
    bool consumed = false;
    JournalIterator it(journal);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) return consumed;
        if (record->kind != JournalRecordKind::commit || record->slot != at.next_slot) continue;
        if (record->value.is_command(CommandKind::write)) {
            check_write(plan, record->value.command.write, record->slot, at, walk);
        }
        at.next_slot++;
        consumed = true;
    }
}

}  // namespace

Result<IntegrityPlan> plan_integrity_check(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    // A write running outside the mutex is changing the image the check
    // reads.
    if (e.write_executing) return fail(Error::WriteInFlight);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));

    IntegrityPlan plan;
    plan.database_id = e.database_id;
    plan.page_size = e.applied.page_size;
    plan.payloads = &e.payloads;
    plan.start = walk_start(e);
    QV_ASSIGN_OR_RETURN(plan.journal, snapshot_journal(*e.journal));
    drop_passed_segments(plan.journal, plan.start.next_slot);
    auto info = e.fs->stat_at(e.data_dir.root(), data_dir_name::kCurrentDb);
    if (!info && info.error() != Error::FileNotFound) return fail(info.error());
    plan.has_image = info.has_value();
    plan.no_image_ok = e.core->decided_slot == 0;
    return plan;
}

bool image_passes_integrity_check(sqlite3* connection) {
    auto statement = prepare_statement(connection, "pragma integrity_check");
    if (!statement) return false;
    if (sqlite3_step(statement->get()) != SQLITE_ROW) return false;
    const unsigned char* text = sqlite3_column_text(statement->get(), 0);
    return text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
}

IntegrityWalk walk_integrity(const IntegrityPlan& plan) {
    IntegrityWalk walk;
    JournalSnapshot journal = plan.journal;
    ChainStart at = plan.start;
    for (;;) {
        Result<bool> consumed = walk_pass(plan, journal, at, walk);
        if (!consumed) {
            if (consumed.error() == Error::FileNotFound) walk.missing = true;
            walk.chain_ok = false;
            break;
        }
        if (!*consumed) break;
    }
    return walk;
}

bool integrity_walk_overtaken(const Engine& e, const IntegrityPlan& plan) {
    // Segments leave the writer's list from its front only: the snapshot's
    // first one still listed keeps every later one listed.
    const JournalWriter& writer = *e.journal;
    const JournalSnapshot& journal = plan.journal;
    const uint64_t first = journal.sealed.empty() ? journal.active_first_slot : journal.sealed.front().first_slot;
    const bool listed = writer.active_first_slot == first ||
                        (!writer.sealed_segments.empty() && writer.sealed_segments.front().first_slot <= first);
    return !listed;
}

Result<IntegrityReport> engine_integrity_check(Engine& e) {
    QV_ASSIGN_OR_RETURN(IntegrityPlan plan, plan_integrity_check(e));
    IntegrityReport report;
    QV_ASSIGN_OR_RETURN(report.sqlite_ok, check_sqlite_image(e));
    const IntegrityWalk walk = walk_integrity(plan);
    report.chain_ok = walk.chain_ok;
    report.payloads_ok = walk.payloads_ok;
    return report;
}

}  // namespace qv
