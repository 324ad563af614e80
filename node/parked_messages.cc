/*
 * Parks a consensus message under the hash of the payload it awaits, within the bounds on hashes
 * and on messages per hash.
 */
#include "node/parked_messages.h"

namespace qv {

void park_message_for_payload(ParkedMessages& parked, const Digest& payload_hash, const PaxosMessage& message,
                              uint32_t sender) {
    auto it = parked.find(payload_hash);
    if (it == parked.end()) {
        // A new hash past the limit drops both the message and its sender.
        if (parked.size() >= kParkedHashLimit) return;
        it = parked.emplace(payload_hash, ParkedEntry{}).first;
    }
    // Updated even when the per-hash bound then drops the message.
    it->second.latest_sender = sender;
    if (it->second.messages.size() >= kParkedPerHashLimit) return;
    it->second.messages.push_back(message);
}

}  // namespace qv
