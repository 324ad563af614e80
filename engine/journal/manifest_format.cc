/*
 * Serializes and parses the journal's MANIFEST. encode_manifest writes the fixed fields and the
 * sealed segment list, then appends a SHA-256 of those bytes. decode_manifest reverses this and
 * rejects any image whose length, digest, magic, version, database id, segment count or slot
 * layout does not hold. The layout check ties the sealed list to the trim slot and to the active
 * segment.
 */
#include "engine/journal/manifest_format.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/consensus/value_format.h"
#include "util/le.h"

namespace qv {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'V', 'M', '3'};
constexpr uint8_t kOldMagic[4] = {'Q', 'V', 'M', '2'};
constexpr uint16_t kVersion = 3;

// a <= t + 1 without wrapping at the top of the slot range.
bool at_most_one_past(uint64_t a, uint64_t t) { return a <= t || a - t == 1; }

// Sealed segments, oldest first, must start at most one slot past the trim slot, follow each other
// with no gap or overlap, and end one slot before the active segment. With no sealed segment, the
// active segment itself must start at most one past the trim slot. Example: trim 99, sealed
// [100..199] and [200..299], active 300 passes; active 301, or a second segment starting at 201,
// fails.
bool sealed_list_gapless(const Manifest& m) {
    if (m.sealed.empty()) return at_most_one_past(m.active_first_slot, m.trim.trim_slot);
    if (!at_most_one_past(m.sealed.front().first_slot, m.trim.trim_slot)) return false;
    for (size_t i = 0; i < m.sealed.size(); i++) {
        const ManifestSegment& s = m.sealed[i];
        if (s.last_slot < s.first_slot) return false;
        if (i > 0 && s.first_slot != m.sealed[i - 1].last_slot + 1) return false;
    }
    return m.active_first_slot == m.sealed.back().last_slot + 1;
}

}  // namespace

Result<std::vector<uint8_t>> encode_manifest(const Manifest& m) {
    // Checked before reserving, so the count also fits the u32 written below.
    if (m.sealed.size() > kMaxManifestSegments) return fail(Error::TooManySegments);
    std::vector<uint8_t> out;
    try {
        out.reserve(kManifestFixedSize + kManifestSegmentSize * m.sealed.size());
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    ByteWriter w(out);
    w.bytes(ByteSpan(kMagic, 4));
    // Written as a u32 of 3; decode reads it as a u16 version followed by a u16 that must be zero.
    w.u32(kVersion);
    w.u64(m.generation);
    w.bytes(m.database_id);
    encode_ballot(m.highest_ballot, w);
    w.u64(m.decided_slot);
    w.u64(m.trim.decision_slot);
    w.u64(m.trim.trim_slot);
    w.bytes(m.trim.anchor_digest);
    w.u64(m.active_first_slot);
    w.u32(uint32_t(m.sealed.size()));
    for (const ManifestSegment& s : m.sealed) {
        w.u64(s.first_slot);
        w.u64(s.last_slot);
        w.bytes(s.digest);
    }
    // The digest covers every byte written so far, magic through the last segment, and becomes the
    // final 32 bytes.
    Digest digest = sha256({out});
    w.bytes(digest);
    return out;
}

Result<Manifest> decode_manifest(std::span<const uint8_t> bytes, const DatabaseId& database_id) {
    if (bytes.size() < kManifestFixedSize || bytes.size() > kMaxManifestSize) return fail(Error::CorruptManifest);
    size_t body = bytes.size() - 32;
    Digest digest = sha256({bytes.first(body)});
    // The digest is checked before the magic, so an old-format file with a damaged digest reports
    // CorruptManifest rather than UnsupportedManifestVersion.
    if (!std::equal(digest.begin(), digest.end(), bytes.begin() + body)) return fail(Error::CorruptManifest);
    if (std::memcmp(bytes.data(), kOldMagic, 4) == 0) return fail(Error::UnsupportedManifestVersion);
    if (std::memcmp(bytes.data(), kMagic, 4) != 0) return fail(Error::CorruptManifest);
    ByteReader r(bytes.subspan(4, body - 4));
    if (r.u16() != kVersion) return fail(Error::UnsupportedManifestVersion);
    if (r.u16() != 0) return fail(Error::CorruptManifest);
    Manifest m;
    m.generation = r.u64();
    r.copy(m.database_id.data(), 16);
    if (m.database_id != database_id) return fail(Error::CorruptManifest);
    auto ballot = decode_ballot(r);
    if (!ballot) return fail(Error::CorruptManifest);
    m.highest_ballot = *ballot;
    m.decided_slot = r.u64();
    m.trim.decision_slot = r.u64();
    m.trim.trim_slot = r.u64();
    r.copy(m.trim.anchor_digest.data(), 32);
    m.active_first_slot = r.u64();
    uint32_t n = r.u32();
    // The total length must match the count exactly, e.g. n = 2 needs 148 + 96 = 244 bytes, so the
    // segment reads below stay inside the body.
    if (n > kMaxManifestSegments || bytes.size() != kManifestFixedSize + kManifestSegmentSize * size_t(n)) {
        return fail(Error::CorruptManifest);
    }
    m.sealed.resize(n);
    for (ManifestSegment& s : m.sealed) {
        s.first_slot = r.u64();
        s.last_slot = r.u64();
        r.copy(s.digest.data(), 32);
    }
    if (!r.at_end() || !sealed_list_gapless(m)) return fail(Error::CorruptManifest);
    return m;
}

}  // namespace qv
