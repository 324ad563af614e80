// Sending the consensus core's outgoing messages: each becomes a
// consensus_message frame on its recipient's link, preceded by the write
// payload it names unless the peer is known to hold it.
#pragma once

#include <span>

#include "engine/consensus/paxos_message.h"
#include "node/runtime/peer_link.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// A consensus_message frame: the configuration id, then the message.
Result<LinkFrame> consensus_message_frame(uint64_t configuration_id, const PaxosMessage& message);

// The payload goes ahead of the message on the same queue, so the peer has it
// first. False: the message cannot go out now (retransmission resends it).
Result<bool> send_payload_ahead(NodeRuntime& node, PeerLink& link, const Digest& hash);

// Called without the node mutex, before the leader's own payload sync: queues
// the payload to every voting peer, so they store it while the leader does,
// and to every learner, whose stream then finds it on its way. The accept
// (or the streamed slot) that names it follows on the same queue.
void send_payload_early(NodeRuntime& node, const Digest& hash, std::span<const uint8_t> bytes);

// Called with the node mutex held. FrameTooLarge or OutOfMemory leave the
// messages not yet handled in the outbox.
Status outbox_dispatch(NodeRuntime& node);

}  // namespace qv
