// A node that is behind asks: one peer for a whole state image (a transfer
// request, paced so that a slow transfer is not asked for again and again),
// or a voter for the decided slots that follow its own.
#pragma once

#include <cstdint>

#include "node/runtime/peer_link.h"
#include "util/result.h"

namespace qv {

struct Engine;
struct NodeRuntime;

// While a request is outstanding, no other goes out before this many ticks.
inline constexpr uint64_t kCatchUpRetryTicks = 400;
// Learn requests one call sends at most: a whole window of 64-slot ranges.
inline constexpr uint64_t kMaxLearnRequests = 32;

// The transfer_request frame: u64 applied slot of the requester, 0 while it
// holds a join descriptor (it has no usable image yet).
Result<LinkFrame> transfer_request_frame(uint64_t applied_slot);

// Node mutex held. True when a request went out, or one is outstanding and
// nothing was sent; false when the peer is not a member of the transport's
// configuration, without a link to it or when the frame cannot be built. A request the link refuses is not retried before the
// pacing allows.
bool request_catch_up(NodeRuntime& node, uint32_t peer_id);

// Node mutex held. Asks the voter `peer_id` for the decided slots from the
// applied slot + 1 through `through_slot`, in learns of 64 slots (at least
// one, at most kMaxLearnRequests), then runs the engine pump. Does nothing
// while the engine waits to join a later configuration or when the peer
// does not vote. An error is the pump's, fatal for the node.
Status request_learn_from_voter(Engine& engine, uint32_t peer_id, uint64_t through_slot);

// Node mutex held, on a new connection to the voter `peer_id`: a leader
// retransmits what the peer has not acknowledged, a follower asks its
// leader for the slots it missed, then the engine pump. Nothing when this
// core does not vote, the peer is not one of its voters, or the engine
// waits to join a later configuration. An error is the pump's, fatal for
// the node.
Status sync_voter_on_connect(Engine& engine, uint32_t peer_id);

}  // namespace qv
