// Canonical byte encoding of ballots and values. The same bytes go into
// journal records, consensus messages and the history digest, so a decoder
// refuses every byte a writer would not have produced.
//
// Ballot: round (u64), priority (u32), node (u32).
// Stop sign: 0x01, next configuration id (u64), member count (u16), that many
//   voter ids (u32), metadata length (u16), metadata bytes.
// Command: 0x00, then a 153-byte block: kind byte, then the kind's fields at
//   fixed offsets (see value_format.cc); every other block byte is zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/consensus/paxos_value.h"
#include "util/le.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kBallotBytes = 16;
inline constexpr size_t kCommandBlockBytes = 153;
inline constexpr size_t kCommandValueBytes = 1 + kCommandBlockBytes;  // 154
inline constexpr size_t kStopSignFixedBytes = 13;
inline constexpr size_t kMaxValueBytes =
    kStopSignFixedBytes + 4 * kMaxStopSignVoters + kMaxStopSignMetadata;  // 561

void encode_ballot(const Ballot& ballot, ByteWriter& w);
// Reads 16 bytes; TruncatedRecord when fewer remain.
Result<Ballot> decode_ballot(ByteReader& r);

// Length of the value's encoding.
size_t encoded_value_length(const PaxosValue& value);

// Appends the value. A member count above 9 or a metadata length above 512
// is a broken invariant of the caller and ends the process.
void encode_paxos_value(const PaxosValue& value, ByteWriter& w);

// Reads one value and advances past it. The caller decides whether bytes may
// follow. Errors, first failure wins: TruncatedRecord, InvalidEntryTag,
// InvalidStopSign, InvalidTag, InvalidPolicy, NonCanonicalPadding.
Result<PaxosValue> decode_paxos_value(ByteReader& r);

}  // namespace qv
