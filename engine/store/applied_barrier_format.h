// The "QVAP" applied barrier file, exactly 180 bytes (little-endian):
//   0 magic, 4 version u16 (1), 6 reserved u16, 8 generation, 16 database id,
//   32 applied slot, 40 configuration id, 48 history digest, 80 page size u32,
//   84 page count, 92 slot of the last applied write, 100 its batch id,
//   116 write chain head, 148 SHA-256 of bytes 0..147.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "util/hash.h"

namespace qv {

inline constexpr size_t kAppliedBarrierSize = 180;
inline constexpr size_t kAppliedBarrierBodySize = 148;
inline constexpr uint16_t kAppliedBarrierVersion = 1;

struct AppliedBarrier {
    std::array<uint8_t, 16> database_id{};
    std::array<uint8_t, 16> last_write_batch_id{};
    uint64_t generation = 0;
    uint64_t applied_slot = 0;
    uint64_t configuration_id = 0;
    uint64_t page_count = 0;
    uint64_t last_write_slot = 0;  // 0 = no write applied
    uint32_t page_size = 0;
    Digest history_digest{};
    Digest chain_head{};

    bool operator==(const AppliedBarrier&) const = default;
};

std::array<uint8_t, kAppliedBarrierSize> encode_applied_barrier(const AppliedBarrier& b);

// The barrier held in the first 180 bytes, or none when they are not a valid
// barrier of `database_id` (digest, magic, version, reserved field).
std::optional<AppliedBarrier> decode_applied_barrier(std::span<const uint8_t, kAppliedBarrierSize> bytes,
                                                     std::span<const uint8_t, 16> database_id);

// "APPLIED.0" for even generations, "APPLIED.1" for odd ones.
const char* applied_barrier_file_name(uint64_t generation);

}  // namespace qv
