/*
 * Encodes and decodes the fixed 180-byte barrier record. Encoding writes each field in layout
 * order and then appends the SHA-256 of everything written so far. Decoding checks that digest
 * first, then magic, version, the reserved field and the database id, and only then reads the
 * remaining fields.
 */
#include "engine/store/applied_barrier_format.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/le.h"

namespace qv {

namespace {
constexpr uint8_t kMagic[4] = {'Q', 'V', 'A', 'P'};
}

std::array<uint8_t, kAppliedBarrierSize> encode_applied_barrier(const AppliedBarrier& b) {
    std::vector<uint8_t> body;
    // The fields come to 148 bytes before the digest, and the 32-byte digest makes 180. The copy
    // into `out` below relies on the body being exactly that long.
    body.reserve(kAppliedBarrierSize);
    ByteWriter w(body);
    w.bytes(std::span<const uint8_t>(kMagic, 4));
    w.u16(kAppliedBarrierVersion);
    w.u16(0);
    w.u64(b.generation);
    w.bytes(b.database_id);
    w.u64(b.applied_slot);
    w.u64(b.configuration_id);
    w.bytes(b.history_digest);
    w.u32(b.page_size);
    w.u64(b.page_count);
    w.u64(b.last_write_slot);
    w.bytes(b.last_write_batch_id);
    w.bytes(b.chain_head);
    w.bytes(sha256({body}));
    std::array<uint8_t, kAppliedBarrierSize> out;
    std::copy(body.begin(), body.end(), out.begin());
    return out;
}

std::optional<AppliedBarrier> decode_applied_barrier(std::span<const uint8_t, kAppliedBarrierSize> bytes,
                                                     std::span<const uint8_t, 16> database_id) {
    // The digest is checked before any field is read, so a changed byte anywhere in the first 148
    // bytes rejects the whole record.
    Digest digest = sha256({bytes.first(kAppliedBarrierBodySize)});
    if (!std::equal(digest.begin(), digest.end(), bytes.begin() + kAppliedBarrierBodySize)) return std::nullopt;
    ByteReader r(bytes);
    if (std::memcmp(r.bytes(4).data(), kMagic, 4) != 0) return std::nullopt;
    if (r.u16() != kAppliedBarrierVersion) return std::nullopt;
    if (r.u16() != 0) return std::nullopt;
    AppliedBarrier b;
    b.generation = r.u64();
    r.copy(b.database_id.data(), 16);
    // A valid barrier written for another database is rejected here.
    if (!std::equal(b.database_id.begin(), b.database_id.end(), database_id.begin())) return std::nullopt;
    b.applied_slot = r.u64();
    b.configuration_id = r.u64();
    r.copy(b.history_digest.data(), 32);
    b.page_size = r.u32();
    b.page_count = r.u64();
    b.last_write_slot = r.u64();
    r.copy(b.last_write_batch_id.data(), 16);
    r.copy(b.chain_head.data(), 32);
    return b;
}

const char* applied_barrier_file_name(uint64_t generation) {
    // Only the low bit of the generation counts: generation 7 maps to APPLIED.1 and generation 8
    // to APPLIED.0.
    return generation % 2 == 0 ? "APPLIED.0" : "APPLIED.1";
}

}  // namespace qv
