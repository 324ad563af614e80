// Payloads of the member frames a peer session decodes, each encoded and
// checked here alone. Little-endian:
//
//   consensus_message (2)  u64 configuration id, one encoded PaxosMessage
//                          that ends exactly at the end
//   slot_stream (19)       u64 configuration id, u64 slot, one encoded
//                          decided value that ends exactly at the end
//   commit_notice (20)     u64 configuration id, u64 commit slot (16 bytes)
#pragma once

#include <cstdint>
#include <span>

#include "engine/consensus/paxos_message.h"
#include "node/runtime/peer_link.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kCommitNoticeBytes = 16;
inline constexpr size_t kSlotStreamHeaderBytes = 16;

struct ConsensusFrame {
    uint64_t configuration_id = 0;
    PaxosMessage message;
};
// TruncatedRecord, MalformedMessage or the value's decoding error.
Result<ConsensusFrame> decode_consensus_frame(std::span<const uint8_t> payload);

struct SlotStreamFrame {
    uint64_t configuration_id = 0;
    uint64_t slot = 0;
    PaxosValue value;
};
// InvalidFrame for a configuration id or slot of 0, MalformedMessage for
// bytes after the value, or the value's decoding error.
Result<SlotStreamFrame> decode_slot_stream(std::span<const uint8_t> payload);
Result<LinkFrame> slot_stream_frame(uint64_t configuration_id, uint64_t slot, const PaxosValue& value);

struct CommitNotice {
    uint64_t configuration_id = 0;
    uint64_t commit_slot = 0;
};
// InvalidFrame for another length than 16 or a configuration id of 0.
Result<CommitNotice> decode_commit_notice(std::span<const uint8_t> payload);
Result<LinkFrame> commit_notice_frame(uint64_t configuration_id, uint64_t commit_slot);

}  // namespace qv
