// Consensus messages that arrived before the payload they name, kept until
// the payload comes. Bounded: 64 payload hashes, 8 messages under each; the
// core's retransmission makes good whatever is dropped. Only a member of the
// configuration parks (node/replication/peer_session_consensus.h), and no
// one member can fill the map against the others.
//
// Each entry remembers the configuration its messages arrived under: a
// message of an older configuration must never reach the core of a newer
// one, whose voters and slots may mean something else.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/consensus/paxos_message.h"
#include "node/runtime/peer_link.h"

namespace qv {

inline constexpr size_t kParkedHashLimit = 64;
inline constexpr size_t kParkedPerHashLimit = 8;

struct ParkedEntry {
    std::vector<PaxosMessage> messages;  // arrival order
    uint32_t latest_sender = 0;
    uint64_t configuration_id = 0;  // the configuration the messages arrived under
};

using ParkedMessages = std::unordered_map<Digest, ParkedEntry, DigestHasher>;

// A message of a newer configuration replaces what its hash held from an
// older one; when all 64 hashes are taken, entries of other configurations
// make room first, then one of the sender holding the most entries when
// that is not this message's sender.
void park_message_for_payload(ParkedMessages& parked, uint64_t configuration_id, const Digest& payload_hash,
                              const PaxosMessage& message, uint32_t sender);

// Takes the entry of a payload that arrived out of the map: its messages in
// arrival order, none when it arrived under another configuration than
// `configuration_id` (the engine's now).
std::vector<PaxosMessage> take_parked_messages(ParkedMessages& parked, const Digest& payload_hash,
                                               uint64_t configuration_id);

// Node mutex held: the configuration changed, nothing parked may be fed.
void clear_parked_messages(ParkedMessages& parked);

}  // namespace qv
