/*
 * Tells whether this node's journal holds the commit record for the slot right after a requester's
 * applied slot, reading only that one slot.
 */
#include "engine/transfer/range_cover.h"

#include <optional>

namespace qv {

bool journal_holds_next_commit(const Engine& e, uint64_t requester_applied) {
    // Adding 1 to the maximum value would wrap the slot to 0.
    if (requester_applied == UINT64_MAX) return false;
    const uint64_t slot = requester_applied + 1;
    JournalIterator it(*e.journal, slot, slot);
    for (;;) {
        Result<std::optional<PersistRecord>> record = it.next();
        // A read error counts as absent.
        if (!record || !*record) return false;
        if ((*record)->kind == JournalRecordKind::commit && (*record)->slot == slot) return true;
    }
}

}  // namespace qv
