// The sending side of a state transfer: a member that asked with a
// transfer_request gets a pinned image of this node's database, streamed on
// this node's link to it.
#pragma once

#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"

namespace qv {

// Whether this node serves a transfer to a requester at `requester_applied`
// (0: it waits to join): its journal cannot bring it forward. Node mutex
// held; may read the journal around the requester's next slot.
bool transfer_wanted(const NodeRuntime& node, uint64_t requester_applied);

// transfer_request (7). Hands the transfer to the node's transfer worker and
// returns at once: the session that carries the request also carries the
// requester's votes, which the write a pin waits for may need. The worker
// waits at the write gate, takes the snapshot under the node mutex, copies
// the image and streams the registry blob, the offer, the chunks and the end
// on the requester's link without it. The pin gives up after a few rounds
// or a client op's budget, whatever the writes do meanwhile, and the pin
// and the stream end at once when the requester no longer needs them: its
// link's connection ended, it asked again from another session than
// `session` (the number of the one that carried the request), or it
// applied by learning what the transfer would bring. One transfer at a
// time: a request while one runs, a failed pin or a refused frame sends
// nothing more; the requester asks again.
FrameOutcome serve_transfer_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                    uint64_t session = 0);

}  // namespace qv
