// History anchors: before installing a transferred image the receiver asks
// the voters whether their history holds the offered digest at the offered
// slot, and installs only on a quorum of confirmations.
#pragma once

#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"
#include "util/hash.h"

namespace qv {

// Rounds of 1 ms a receiver waits for its quorum.
inline constexpr uint32_t kProbeWaitRounds = 2000;

// anchor_query (21): answers with the query echoed when this node holds the
// same digest for the slot (engine/transfer/transfer_anchors.h); else stays silent.
FrameOutcome handle_anchor_query(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// anchor_confirm (22): counts the sender for the active probe it answers,
// once, when it is one of the probe's voters. Takes only `probe_lock`.
FrameOutcome handle_anchor_confirm(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// Called without the node mutex. Asks every voter of the engine about
// (`slot`, `digest`), counting `offer_sender` at once when it votes, and
// waits until a quorum confirmed. False without voters, while another probe
// is active, when a query cannot be built, at shutdown and after the wait.
bool probe_history(NodeRuntime& node, uint32_t offer_sender, uint64_t slot, const Digest& digest);

}  // namespace qv
