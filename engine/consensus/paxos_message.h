// The consensus message exchanged between members. One flat record serves
// every kind; each kind uses the fields listed beside it and leaves the
// others zero. Encoding lives in message_format.h.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/consensus/paxos_value.h"

namespace qv {

enum class MessageKind : uint8_t {
    prepare = 0,        // ballot, from_slot
    promise = 1,        // value, accepted_ballot, ballot (the prepare's), slot
    promise_range = 2,  // ballot, trim_marker, decided_slot, from_slot, to_slot, count, more
    accept = 3,         // value, ballot, slot
    accepted = 4,       // ballot, slot, decided_slot
    commit = 5,         // value, slot
    learn = 6,          // from_slot, count
    nack = 7,           // ballot (refused), promised_ballot, decided_slot
    heartbeat = 8,      // ballot, decided_slot
};

inline constexpr uint8_t kMaxMessageKind = 8;
// Slots asked for by one prepare range or one learn.
inline constexpr uint32_t kSlotsPerRange = 64;

struct PaxosMessage {
    MessageKind kind = MessageKind::prepare;
    uint32_t from = 0;
    uint32_t to = 0;
    PaxosValue value;
    Ballot ballot;
    Ballot accepted_ballot;
    Ballot promised_ballot;
    TrimMarker trim_marker;
    uint64_t slot = 0;
    uint64_t decided_slot = 0;  // always the sender's contiguously decided slot
    uint64_t from_slot = 0;
    uint64_t to_slot = 0;
    uint32_t count = 0;
    bool more = false;
};

// The payload digest a promise, accept or commit carrying a write refers to;
// the peer side sends or awaits that payload before the message.
using PayloadRef = std::optional<Digest>;
PayloadRef message_payload_ref(const PaxosMessage& message);

}  // namespace qv
