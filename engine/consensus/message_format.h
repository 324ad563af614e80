// Wire encoding of a consensus message: from (u32), to (u32), kind (u8),
// then the body of the kind:
//
//   prepare        ballot, from slot (u64)                                33
//   promise        promise ballot, slot, accepted ballot, value           49 + value
//   promise_range  ballot, trim decision slot, trim slot, anchor (32),
//                  decided slot, from slot, to slot, count (u32), more    102
//   accept         ballot, slot, value                                    33 + value
//   accepted       ballot, slot, decided slot                             41
//   commit         slot, value                                            17 + value
//   learn          from slot, count (u32)                                 21
//   nack           refused ballot, promised ballot, decided slot          49
//   heartbeat      ballot, decided slot                                   33
//
// The wire order binds where it differs from the field order in memory.
#pragma once

#include <cstddef>
#include <span>

#include "engine/consensus/paxos_message.h"
#include "util/le.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kMessageHeaderBytes = 9;
// Room reserved for one encoded message; the largest (a promise carrying a
// full stop sign) takes 610.
inline constexpr size_t kMaxMessageBytes = 641;

size_t encoded_message_length(const PaxosMessage& message);

void encode_paxos_message(const PaxosMessage& message, ByteWriter& w);

// Decodes one message that must fill `bytes` exactly. Refused: a kind byte
// above 8, a trailing byte, a more flag other than 0 or 1, a learn count
// outside 1..64 or a promise_range count above 64 (MalformedMessage); too few
// bytes (TruncatedRecord); a value that does not decode (its error). The
// caller checks the sender and recipient against the connection.
Result<PaxosMessage> decode_paxos_message(std::span<const uint8_t> bytes);

}  // namespace qv
