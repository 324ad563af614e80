// What a node does at start with a `PENDING-OP` left by an earlier run,
// after engine open reconciled it with the log: a record for a
// configuration the decided registry has already left behind is dropped.
#pragma once

#include "engine/engine.h"
#include "engine/store/pending_operation_format.h"
#include "util/result.h"

namespace qv {

// A replacement from a configuration older than the decided one: it either
// completed (a crash came between the registry install and the record's
// delete) or can never complete, since its stop sign could only be decided
// in the configuration it started from. Kept, it would refuse every later
// replacement as pending.
bool pending_operation_stale(const Engine& engine, const PendingOperation& pending);

// Deletes a stale `PENDING-OP` durably; the read's or delete's error.
Status drop_stale_pending_operation(Engine& engine);

}  // namespace qv
