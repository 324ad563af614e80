// Sending the consensus core's outgoing messages: each becomes a
// consensus_message frame on its recipient's link, preceded by the write
// payload it names unless the peer is known to hold it. Under the node mutex
// a payload goes on the queue by name; the link's writer loads it.
#pragma once

#include <span>

#include "engine/consensus/paxos_message.h"
#include "node/runtime/peer_link.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;
class PayloadStore;

// A consensus_message frame: the configuration id, then the message.
Result<LinkFrame> consensus_message_frame(uint64_t configuration_id, const PaxosMessage& message);

// The payload goes ahead of the message on the same queue, so the peer has it
// first; the message follows with link_send_naming_payload. Queued by name
// and length: nothing is read here. False: the link refused it, and the
// message cannot go out now (retransmission resends it). FrameTooLarge for
// a payload no frame can carry.
Result<bool> send_payload_ahead(PeerLink& link, const WriteEntry& write);

// Without the node mutex: the payload_data frame of a payload queued by
// name, read from the store and checked against its name and length.
// PayloadMissing when the file is gone, PayloadCorrupt when it does not
// hash to its name or has another length, or the store's errors.
Result<LinkFrame> load_payload_frame(PayloadStore& payloads, const Digest& hash, uint64_t length);
// The frame an entry of a link's queue puts on the wire.
Result<LinkFrame> queued_frame_bytes(PayloadStore& payloads, QueuedFrame entry);

// Node mutex held: a payload this node must send could not be loaded, its
// file missing or damaged. Every peer is asked for it (one that holds it
// answers with payload_data, which replaces the copy here), each at most
// once per kPayloadFetchTicks for the same payload; the retransmissions that
// follow then find it.
inline constexpr uint64_t kPayloadFetchTicks = 20;
void fetch_unloadable_payload(NodeRuntime& node, const Digest& hash);
// A payload_request frame on the link; false when it could not be queued.
bool send_payload_request(PeerLink& link, const Digest& hash);

// Called without the node mutex, before the leader's own payload sync: queues
// the payload to every voting peer, so they store it while the leader does,
// and to every learner, whose stream then finds it on its way. The accept
// (or the streamed slot) that names it follows on the same queue.
void send_payload_early(NodeRuntime& node, const Digest& hash, std::span<const uint8_t> bytes);

// Called with the node mutex held. FrameTooLarge or OutOfMemory leave the
// messages not yet handled in the outbox.
Status outbox_dispatch(NodeRuntime& node);

}  // namespace qv
