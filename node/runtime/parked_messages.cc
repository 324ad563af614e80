#include "node/runtime/parked_messages.h"

#include <algorithm>
#include <map>

namespace qv {

namespace {

// A full map gives way to a sender that holds fewer entries than another:
// one entry of the sender holding the most goes, so no sender can keep the
// others' messages out by naming payloads that never come.
bool make_room_for(ParkedMessages& parked, uint32_t sender) {
    std::map<uint32_t, size_t> held;
    for (const auto& [hash, entry] : parked) held[entry.latest_sender]++;
    uint32_t most = sender;
    size_t most_held = held[sender];
    for (const auto& [id, count] : held) {
        if (count <= most_held) continue;
        most = id;
        most_held = count;
    }
    if (most == sender) return false;
    parked.erase(std::find_if(parked.begin(), parked.end(),
                              [&](const auto& item) { return item.second.latest_sender == most; }));
    return true;
}

}  // namespace

void park_message_for_payload(ParkedMessages& parked, uint64_t configuration_id, const Digest& payload_hash,
                              const PaxosMessage& message, uint32_t sender) {
    auto it = parked.find(payload_hash);
    if (it == parked.end()) {
        if (parked.size() >= kParkedHashLimit)
            std::erase_if(parked, [&](const auto& item) { return item.second.configuration_id != configuration_id; });
        if (parked.size() >= kParkedHashLimit && !make_room_for(parked, sender)) return;
        it = parked.emplace(payload_hash, ParkedEntry{}).first;
        it->second.configuration_id = configuration_id;
    }
    ParkedEntry& entry = it->second;
    if (entry.configuration_id != configuration_id) {
        // An older configuration's messages are dead; a message of an older
        // configuration than the entry's is never parked.
        if (configuration_id < entry.configuration_id) return;
        entry.messages.clear();
        entry.configuration_id = configuration_id;
    }
    entry.latest_sender = sender;
    if (entry.messages.size() >= kParkedPerHashLimit) return;
    entry.messages.push_back(message);
}

std::vector<PaxosMessage> take_parked_messages(ParkedMessages& parked, const Digest& payload_hash,
                                               uint64_t configuration_id) {
    auto it = parked.find(payload_hash);
    if (it == parked.end()) return {};
    ParkedEntry entry = std::move(it->second);
    parked.erase(it);
    if (entry.configuration_id != configuration_id) return {};
    return std::move(entry.messages);
}

void clear_parked_messages(ParkedMessages& parked) { parked.clear(); }

}  // namespace qv
