/*
 * Looks up the history digest this member can vouch for at a given slot.
 */
#include "engine/transfer/transfer_anchors.h"

namespace qv {

static_assert(kHistoryRingSize == kWindowSlots, "anchor queries reach across the whole window");

std::optional<Digest> history_digest_at(const Engine& e, uint64_t slot) {
    if (slot == 0) return std::nullopt;
    const AppliedState& a = e.applied;
    // Slots kHistoryRingSize apart share one ring index, so the entry answers only when its stored
    // slot is the one asked for.
    const HistoryRingEntry& entry = a.history_ring[slot % kHistoryRingSize];
    if (entry.slot == slot) return entry.digest;
    if (a.durable_state_slot == slot) return a.anchor_history_digest;
    if (e.trim.trim_slot == slot) return e.trim.anchor_digest;
    return std::nullopt;
}

}  // namespace qv
