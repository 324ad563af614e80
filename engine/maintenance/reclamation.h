// Reclamation: after a trim decision, whole journal segments below the
// reclamation point go, and then every payload that neither an accept or
// commit record still in the journal nor the consensus core's memory names.
//
// A pass runs in three steps so that a node does the file work without its
// mutex: the plan and the finish need the engine to themselves and take
// time that does not grow with the data; the carry-out between them (the
// MANIFEST rewrite, the segment deletes, the read of the journal, the
// payload deletes and the folder syncs) runs on any thread while the owner
// goes on appending, storing and applying. One pass at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/journal/journal_iterator.h"
#include "util/result.h"

namespace qv {

// The highest slot whose history may go: the least of the adopted trim
// slot, the durable state slot (for a role with a local store), the applied
// slot minus the retention window (when one is set) and the slot below each
// retention pin. 0: nothing may go.
uint64_t reclamation_point(const Engine& engine);

struct ReclamationPlan {
    // The leading sealed segments whose last slot is at most the point,
    // already out of the writer's list, and the MANIFEST that no longer
    // names them: their files go once it is durable.
    std::vector<ManifestSegment> segments;
    ManifestWrite manifest;
    // A payload collection over the journal as it stood when the pass was
    // decided; the store keeps whatever it is asked about from then on.
    bool collect = false;
    JournalSnapshot journal;
    // The payloads the core named when the pass was decided, sorted: a value
    // collected from a promise, or not yet journaled, is named by no record.
    std::vector<Digest> core_named;
    uint64_t decision_slot = 0;
};

struct ReclamationOutcome {
    Status status;
    bool manifest_written = false;
    // Every dead payload went (none is left but the ones kept).
    bool collected = false;
};

// The next pass, none when nothing may go: segments go once the reclamation
// point passes them, and payloads are collected when segments go or a newer
// trim decision was adopted since the last collection, unless a write
// executes (its payload is named by no record yet). Errors: the MANIFEST
// encoding's, OutOfMemory; nothing changed then.
Result<std::optional<ReclamationPlan>> plan_reclamation(Engine& engine);

// Without the engine's owner: MANIFEST first, so that a crash leaves at most
// stray files, then the segment files (the writer's sealed bytes drop as
// each goes), then the live set read from the snapshot, with the core's
// names, and the removal of every other payload the store does not keep.
// `cancelled` is asked between files; a pass cut short, or one that fails,
// leaves only what the next one removes. Errors: the MANIFEST write's, a
// segment delete's (no payload is removed then), or a journal read's during
// collection (nothing is removed then). Single payload files that cannot be
// removed are left for the next collection.
ReclamationOutcome carry_out_reclamation(JournalWriter& journal, PayloadStore& payloads, const ReclamationPlan& plan,
                                         const std::function<bool()>& cancelled);

// Takes the outcome in: the segments of a MANIFEST that was not written
// return to the writer's list, the store's collection ends, and a complete
// one moves the collection watermark. The outcome's error.
Status finish_reclamation(Engine& engine, const ReclamationPlan& plan, const ReclamationOutcome& outcome);

// The three steps in place, for an owner with no thread to spare.
Status reclaim_storage(Engine& engine);

}  // namespace qv
