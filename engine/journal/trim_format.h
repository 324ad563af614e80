// The TRIM file, 193 bytes (little-endian): 0 "QVTR", 4 version u16 (2),
// 6..7 zero, 8 decision slot, 16 trim slot, 24 anchor digest,
// 56 configuration id, 64 pin count (0..4), 65 four pins of 24 bytes
// {pin id u64, half B u32, pinned slot u64, half C u32} (unused all zero),
// 161 SHA-256 of bytes 0..160.
// The decoder reads only the first pin-count pins, so non-zero bytes in the
// unused slots are harmless (the SHA-256 covers them, and nothing reads them).
// The encoder writes zeros.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kTrimRecordSize = 193;
inline constexpr size_t kMaxRetentionPins = 4;

struct RetentionPin {
    uint64_t pin_id = 0;
    uint64_t pinned_slot = 0;
    uint32_t half_b = 0;
    uint32_t half_c = 0;
    bool operator==(const RetentionPin&) const = default;
};

// The adopted trim decision and the retention pins, as the engine holds them.
struct TrimState {
    uint64_t decision_slot = 0;
    uint64_t trim_slot = 0;
    Digest anchor_digest{};
    uint64_t configuration_id = 0;
    std::array<RetentionPin, kMaxRetentionPins> pins{};
    uint8_t pin_count = 0;
    bool operator==(const TrimState&) const = default;
};

// A pin count above 4 is a broken invariant of the caller.
std::array<uint8_t, kTrimRecordSize> encode_trim_record(const TrimState& t);
// The first 193 bytes: UnsupportedTrimVersion, CorruptTrimRecord. Only the
// first pin-count pins are read; the others stay zero.
Result<TrimState> decode_trim_record(std::span<const uint8_t> bytes);

}  // namespace qv
