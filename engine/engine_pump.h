// Carrying one core step's output out into the world: records journaled (and
// synced when a promise or an accept needs it), messages released only once
// those records are durable, decided entries applied in slot order, learn
// requests served from the journal, and messages to self fed back.
#pragma once

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// Runs after every core step on the engine's output, until no message to
// self is left. I/O errors of the journal, TRIM or the image mark the engine
// failed; a failing flush callback, outbox, learn serving or looped-back
// message does not.
Status engine_pump(Engine& engine);

// The reduced pump of a standalone engine's election at open: every step's
// records are synced whatever their kinds, no failpoint is passed and no
// learn request served. Decided entries are applied as engine_pump does, so
// that slots the election decides do not hold back the first write.
Status open_time_pump(Engine& engine);

// Applies one decided entry to the image, the chains and the rings (the
// pump's step 5). Exposed for the pump's tests.
Status apply_decided_entry(Engine& engine, const DecidedEntry& entry);

// Syncs the active journal segment; a failure marks the engine failed.
Status sync_journal(Engine& engine);

}  // namespace qv
