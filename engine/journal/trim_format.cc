/*
 * Encodes and decodes the TRIM record: a 161-byte little-endian body followed by its SHA-256, 193
 * bytes in all. Decoding checks the digest, then the magic, version, zero field and pin count, and
 * fills only the pins the count names.
 */
#include "engine/journal/trim_format.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "util/le.h"

namespace qv {

namespace {
constexpr uint8_t kMagic[4] = {'Q', 'V', 'T', 'R'};
constexpr uint16_t kVersion = 2;
// 4 magic + 2 version + 2 zero + 8 + 8 + 32 digest + 8 + 1 count + 4 × 24 pins = 161; the 32-byte
// digest makes 193.
constexpr size_t kBodySize = 161;
constexpr size_t kPinSize = 24;
}  // namespace

std::array<uint8_t, kTrimRecordSize> encode_trim_record(const TrimState& t) {
    assert(t.pin_count <= kMaxRetentionPins);
    std::vector<uint8_t> out;
    out.reserve(kTrimRecordSize);
    ByteWriter w(out);
    w.bytes(ByteSpan(kMagic, 4));
    w.u16(kVersion);
    w.u16(0);
    w.u64(t.decision_slot);
    w.u64(t.trim_slot);
    w.bytes(t.anchor_digest);
    w.u64(t.configuration_id);
    w.u8(t.pin_count);
    for (size_t i = 0; i < kMaxRetentionPins; i++) {
        if (i < t.pin_count) {
            w.u64(t.pins[i].pin_id);
            w.u32(t.pins[i].half_b);
            w.u64(t.pins[i].pinned_slot);
            w.u32(t.pins[i].half_c);
        } else {
            w.zeros(kPinSize);
        }
    }
    // Hashes every byte written so far, the whole 161-byte body, padding pins included.
    w.bytes(sha256({out}));
    std::array<uint8_t, kTrimRecordSize> bytes;
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

Result<TrimState> decode_trim_record(std::span<const uint8_t> bytes) {
    if (bytes.size() < kTrimRecordSize) return fail(Error::CorruptTrimRecord);
    Digest digest = sha256({bytes.first(kBodySize)});
    if (!std::equal(digest.begin(), digest.end(), bytes.begin() + kBodySize)) return fail(Error::CorruptTrimRecord);
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) return fail(Error::CorruptTrimRecord);
    // Starts after the magic and stops before the digest.
    ByteReader r(bytes.subspan(4, kBodySize - 4));
    if (r.u16() != kVersion) return fail(Error::UnsupportedTrimVersion);
    if (r.u16() != 0) return fail(Error::CorruptTrimRecord);
    TrimState t;
    t.decision_slot = r.u64();
    t.trim_slot = r.u64();
    r.copy(t.anchor_digest.data(), 32);
    t.configuration_id = r.u64();
    t.pin_count = r.u8();
    // Rejected even when the digest matches, since `pins` holds only four.
    if (t.pin_count > kMaxRetentionPins) return fail(Error::CorruptTrimRecord);
    for (size_t i = 0; i < t.pin_count; i++) {
        t.pins[i].pin_id = r.u64();
        t.pins[i].half_b = r.u32();
        t.pins[i].pinned_slot = r.u64();
        t.pins[i].half_c = r.u32();
    }
    return t;
}

}  // namespace qv
