// The history digests a member can vouch for: what it answers when a state
// transfer's receiver asks whether a slot's history is the offered one.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/engine.h"
#include "util/hash.h"

namespace qv {

// The digest after `slot` from the history ring (the whole consensus
// window), else from the durable-state anchor, else from the adopted trim
// point; none when the member holds no digest for that slot.
std::optional<Digest> history_digest_at(const Engine& engine, uint64_t slot);

}  // namespace qv
