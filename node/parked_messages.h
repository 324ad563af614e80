// Consensus messages that arrived before the payload they name, kept until
// the payload comes. Bounded: 64 payload hashes, 8 messages under each; the
// core's retransmission makes good whatever is dropped.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/consensus/paxos_message.h"
#include "node/peer_link.h"

namespace qv {

inline constexpr size_t kParkedHashLimit = 64;
inline constexpr size_t kParkedPerHashLimit = 8;

struct ParkedEntry {
    std::vector<PaxosMessage> messages;  // arrival order
    uint32_t latest_sender = 0;
};

using ParkedMessages = std::unordered_map<Digest, ParkedEntry, DigestHasher>;

void park_message_for_payload(ParkedMessages& parked, const Digest& payload_hash, const PaxosMessage& message,
                              uint32_t sender);

}  // namespace qv
