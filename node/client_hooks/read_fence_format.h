// The read fence's two peer frames, little-endian:
//
//   read_fence_probe (kind 5), 32 bytes:
//     0  u64 ballot round   8  u32 ballot priority   12  u32 ballot node
//     16 u64 fence id       24 u64 fence slot
//   read_fence_reply (kind 6), 25 bytes:
//     0  u64 fence id       8  u8 match (1: the probe's ballot is the
//     answering member's promised ballot, else 0)
//     9  the answering member's promised ballot (u64 round, u32 priority,
//        u32 node)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/consensus/paxos_value.h"

namespace qv {

inline constexpr size_t kReadFenceProbeBytes = 32;
inline constexpr size_t kReadFenceReplyBytes = 25;

struct ReadFenceProbe {
    Ballot ballot;
    uint64_t fence_id = 0;
    uint64_t fence_slot = 0;
};

struct ReadFenceReply {
    uint64_t fence_id = 0;
    bool match = false;
    Ballot promised;
};

std::vector<uint8_t> encode_read_fence_probe(const ReadFenceProbe& probe);
std::vector<uint8_t> encode_read_fence_reply(const ReadFenceReply& reply);
// None for a payload of another length, or a match byte above 1.
std::optional<ReadFenceProbe> decode_read_fence_probe(std::span<const uint8_t> payload);
std::optional<ReadFenceReply> decode_read_fence_reply(std::span<const uint8_t> payload);

}  // namespace qv
