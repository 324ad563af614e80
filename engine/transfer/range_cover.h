// Whether a member's journal can bring a requester forward slot by slot, or
// only a state transfer can.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace qv {

// True when this member's journal holds the commit of the slot after
// `requester_applied`. A journal that begins at slot 1 may still lack it:
// a member that installed an image never journaled the commits the image
// brought, and its journal resumes only past the image's slot. Reads the
// segments that may hold the slot; a read that fails counts as not held.
bool journal_holds_next_commit(const Engine& engine, uint64_t requester_applied);

}  // namespace qv
