// Reclamation: after a trim decision, whole journal segments below the
// reclamation point go, and then every payload that no accept or commit
// record still in the journal names.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// The highest slot whose history may go: the least of the adopted trim
// slot, the durable state slot (for a role with a local store), the applied
// slot minus the retention window (when one is set) and the slot below each
// retention pin. 0: nothing may go.
uint64_t reclamation_point(const Engine& engine);

// Deletes the leading sealed segments whose last slot is at most the
// reclamation point (MANIFEST first, so that a crash leaves at most stray
// files), then collects unreferenced payloads when segments went or a newer
// trim decision was adopted since the last collection. Errors: the MANIFEST
// rewrite's, a segment delete's, or a journal read's during collection
// (nothing is deleted then). Single payload files that cannot be removed are
// left for the next collection.
Status reclaim_storage(Engine& engine);

}  // namespace qv
