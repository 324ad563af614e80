// The node's follow-up to every consensus step: sends what the engine
// produced, streams decided slots and commit notices to learners, keeps the
// image durable on a schedule, exchanges trim anchors, lets the leader trim
// conservatively, reclaims storage, and publishes the applied slot.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "node/runtime/node_runtime.h"
#include "node/runtime/trim_anchors.h"
#include "util/result.h"

namespace qv {

struct Engine;
struct NodeRuntime;
struct PeerLink;

// The engine's flush callback: sends the outbox ahead of the journal sync.
Status outbox_flush_callback(NodeRuntime& node);

// Whether a durable-state anchor is due. Records the anchor time when none
// is recorded yet; `wal_bytes` is asked only when slots and time left it
// open, and none (a failed size query) makes no anchor due.
inline constexpr uint64_t kCheckpointSlotDistance = 10'000;
inline constexpr uint64_t kCheckpointIntervalNs = 30'000'000'000;
inline constexpr uint64_t kCheckpointWalBytes = 0x4000000;
bool checkpoint_due(Engine& engine, uint64_t now_ns, const std::function<std::optional<uint64_t>()>& wal_bytes);

// This node's report of its durable-state anchor and journal positions.
TrimAnchorReport own_trim_anchor_report(const NodeRuntime& node);

}  // namespace qv
