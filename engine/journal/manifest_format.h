// The journal's MANIFEST, 148 + 48n bytes (little-endian):
//   0 "QVM3", 4 version u32 (3), 8 generation, 16 database id,
//   32 highest ballot journaled, 48 highest decided slot reported,
//   56 trim decision slot, 64 trim slot, 72 anchor digest,
//   104 first slot of the active segment, 112 n (<= 65536),
//   116 sealed segments {first slot, last slot, SHA-256} x n, oldest first,
//   116+48n SHA-256 of every byte before it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/consensus/paxos_value.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kManifestFixedSize = 148;
inline constexpr size_t kManifestSegmentSize = 48;
inline constexpr size_t kMaxManifestSegments = 65536;
inline constexpr size_t kMaxManifestSize = kManifestFixedSize + kManifestSegmentSize * kMaxManifestSegments;

struct ManifestSegment {
    uint64_t first_slot = 0;
    uint64_t last_slot = 0;
    Digest digest{};
    bool operator==(const ManifestSegment&) const = default;
};

struct Manifest {
    uint64_t generation = 0;
    DatabaseId database_id{};
    Ballot highest_ballot;
    uint64_t decided_slot = 0;
    TrimMarker trim;
    uint64_t active_first_slot = 0;
    std::vector<ManifestSegment> sealed;
};

// TooManySegments above 65536 sealed segments; OutOfMemory.
Result<std::vector<uint8_t>> encode_manifest(const Manifest& m);

// Every MANIFEST check, against the engine's database id:
// UnsupportedManifestVersion for "QVM2" or another version, CorruptManifest
// for everything else (length, digest, magic, id, count, gapless list).
Result<Manifest> decode_manifest(std::span<const uint8_t> bytes, const DatabaseId& database_id);

}  // namespace qv
