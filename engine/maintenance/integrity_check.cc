#include "engine/maintenance/integrity_check.h"

#include <cstring>
#include <optional>

#include "engine/image_checks.h"
#include "engine/journal/journal_iterator.h"
#include "engine/sql/sqlite_statement.h"
#include "engine/store/applied_barrier.h"
#include "engine/store/hash_chain.h"

namespace qv {

namespace {

bool integrity_check_passes(sqlite3* connection) {
    auto statement = prepare_statement(connection, "pragma integrity_check");
    if (!statement) return false;
    if (sqlite3_step(statement->get()) != SQLITE_ROW) return false;
    const unsigned char* text = sqlite3_column_text(statement->get(), 0);
    return text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), "ok") == 0;
}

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
    return integrity_check_passes((*image)->connection);
}

struct ChainWalk {
    Digest head{};
    uint64_t last_write_slot = 0;
    uint64_t next_slot = 1;
};

ChainWalk walk_start(const Engine& e) {
    auto barrier = applied_barrier_load(*e.fs, e.journal->consensus_dir(), e.database_id);
    if (!barrier) return {chain_genesis(e.database_id), 0, 1};
    return {barrier->chain_head, barrier->last_write_slot, barrier->applied_slot + 1};
}

void check_write(Engine& e, const WriteEntry& w, uint64_t slot, ChainWalk& walk, IntegrityReport& report) {
    if (w.database_id != e.database_id || w.base_slot != walk.last_write_slot || w.base_chain != walk.head ||
        chain_step(walk.head, w) != w.result_chain) {
        report.chain_ok = false;
    }
    if (!e.payloads.check_payload({e.database_id, e.applied.page_size, w})) report.payloads_ok = false;
    walk.last_write_slot = slot;
    // The walk goes on from the entry's own claim, so one bad link is
    // reported without hiding whether the rest of the chain holds.
    walk.head = w.result_chain;
}

// One pass from the segment that holds the next slot to the end of the
// journal; commits out of slot order wait for a later pass. Returns whether
// the pass consumed anything.
Result<bool> walk_pass(Engine& e, ChainWalk& walk, IntegrityReport& report) {
    bool consumed = false;
    JournalIterator it(*e.journal, walk.next_slot);
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<PersistRecord> record, it.next());
        if (!record) return consumed;
        if (record->kind != JournalRecordKind::commit || record->slot != walk.next_slot) continue;
        if (record->value.is_command(CommandKind::write)) {
            check_write(e, record->value.command.write, record->slot, walk, report);
        }
        walk.next_slot++;
        consumed = true;
    }
}

}  // namespace

Result<IntegrityReport> engine_integrity_check(Engine& e) {
    if (e.failed) return fail(Error::StorageFailed);
    // A write running outside the mutex is changing the image the check
    // reads.
    if (e.write_executing) return fail(Error::WriteInFlight);
    if (e.needs_rebuild) QV_TRY(rebuild_image(e));

    IntegrityReport report;
    QV_ASSIGN_OR_RETURN(report.sqlite_ok, check_sqlite_image(e));
    report.chain_ok = true;
    report.payloads_ok = true;
    ChainWalk walk = walk_start(e);
    for (;;) {
        auto consumed = walk_pass(e, walk, report);
        if (!consumed) {
            report.chain_ok = false;
            break;
        }
        if (!*consumed) break;
    }
    return report;
}

}  // namespace qv
