// The read fence: before a linearizable read, the leader confirms through a
// round trip to a quorum of voters that its ballot is still current, and
// waits until the slot it had decided or inherited is applied. The probe and
// reply frames arrive through the peer session.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "node/runtime/lock_order.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Called with the node mutex held through `lock`; returns with it held (the
// wait releases it). Unavailable, ReadFenceLeadershipChanged,
// ReadFenceTimeout or OutOfMemory.
Status read_fence(NodeRuntime& node, std::unique_lock<NodeMutex>& lock);

// Peer-session handlers of kinds 5 and 6; each takes the node mutex.
// Payloads of a wrong length are ignored.
void handle_read_fence_probe(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);
void handle_read_fence_reply(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

}  // namespace qv
