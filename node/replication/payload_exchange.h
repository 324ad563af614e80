// The payload frames of a peer session. A write command names its payload
// by hash; members ship payloads ahead of the messages that name them, ask
// for the ones they lack, and acknowledge every one they stored:
//
//   payload_data (3)     32-byte SHA-256 of the payload, then its bytes
//   payload_request (4)  32-byte hash of the payload wanted
//   payload_ack (13)     32-byte hash of a payload the sender now holds
//                        durably
#pragma once

#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"
#include "util/hash.h"

namespace qv {

inline constexpr size_t kPayloadHashBytes = 32;

// The payload a session's writer was handed, guarded by the node mutex: while
// `storing`, a message naming it waits parked without asking for it, as it
// is on its way to the disk.
struct ReceivedPayloadMark {
    Digest hash{};
    bool storing = false;
};

// Stores the payload without the node mutex, then under it acknowledges the
// payload on the sender's link and feeds the messages parked for it: no
// message is fed, and no acknowledgement sent, before the payload is
// durable. A payload that does not hash to its name ends the session; a
// failed store is fatal for the node. `mark`, when given, names this
// payload and is settled under the same hold of the mutex; should the
// payload not be stored, messages parked on the mark ask for it.
FrameOutcome handle_payload_frame(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                  ReceivedPayloadMark* mark = nullptr);
// Sends the payload asked for on the sender's link, built outside the node
// mutex. Unknown or damaged payloads get no answer.
FrameOutcome handle_payload_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);
// The sender holds the payload: frames parked on its link for it go out.
FrameOutcome handle_payload_ack(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload);

// Node mutex held: asks the sender for the payload on this node's link to it.
void ask_for_payload(NodeRuntime& node, uint32_t sender, const Digest& hash);

// Node mutex held: feeds the messages parked for a payload now stored, in
// arrival order, then runs the node pump. Messages of an older
// configuration are dropped, and so is one the core refuses for what it
// says; any other error is fatal for the node.
void feed_parked_messages(NodeRuntime& node, const Digest& payload_hash);

}  // namespace qv
