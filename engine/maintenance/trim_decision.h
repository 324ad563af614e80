// Proposing a trim decision: agreement, through the log itself, on how much
// history every member may drop.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

// Proposes a trim command for `trim_slot` with the history digest at that
// slot, then runs the pump, which adopts the decision once it is decided
// (TRIM rewritten, the engine's trim state moved). Succeeds without proposing
// while slots the core started are still unapplied, or when the adopted trim
// slot already reaches `trim_slot`. StorageFailed, LogSealed, a refused
// proposal's error or the pump's.
Status propose_trim_decision(Engine& engine, uint64_t trim_slot, const Digest& anchor_digest);

}  // namespace qv
