// The registry's stored and transmitted forms, encoded and checked here only.
//
// Encoded registry ("QVRG", version 1, little-endian, at most 4,614 bytes):
//   0   4   magic "QVRG"
//   4   2   version
//   6   16  database id
//   22  8   configuration id
//   30  8   base configuration id
//   38  4   highest allocated node id
//   42  2   member count m (1..36)
//   44      m members: u32 node id, u8 role, u8 endpoint length L (<= 64), L bytes
//   then 2  history count h (<= 32)
//   then    h entries of 64 bytes, oldest first: u64 operation id, u64 expected
//           configuration id, u32 old node id, u32 new node id, 32-byte digest,
//           u64 resulting configuration id
//
// Blob file `registries/<16 hex>`: the encoded registry followed by its
// SHA-256, which doubles as the registry digest, so a peer can compare an
// announced digest with a stored file without decoding it.
//
// Pointer file `REGISTRY`: the decided configuration id as 16 lower-case hex
// digits, no line end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/store/registry.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr uint8_t kRegistryMagic[4] = {'Q', 'V', 'R', 'G'};
inline constexpr uint16_t kRegistryVersion = 1;
inline constexpr size_t kRegistryHeaderSize = 44;
inline constexpr size_t kRegistryMemberFixedSize = 6;
inline constexpr size_t kRegistryHistoryEntrySize = 64;
inline constexpr size_t kMaxEncodedRegistrySize =
    kRegistryHeaderSize + kMaxRegistryMembers * (kRegistryMemberFixedSize + kMaxEndpointLength) +
    2 + kMembershipHistoryCapacity * kRegistryHistoryEntrySize;
inline constexpr size_t kMaxRegistryBlobSize = kMaxEncodedRegistrySize + 32;
static_assert(kMaxEncodedRegistrySize == 4614);
static_assert(kMaxRegistryBlobSize == 4646);

// The registry is expected to be validated; counts beyond capacity are
// clamped so a broken caller can never make the encoder read out of bounds.
std::vector<uint8_t> registry_encode(const Registry& registry);

// Every structural fault, a member whose id or endpoint is unusable
// included, is CorruptRegistry: the bytes came from storage or a peer, not
// from an operator. Then validate_registry decides.
Result<Registry> registry_decode(std::span<const uint8_t> bytes);

Digest compute_registry_digest(const Registry& registry);

std::vector<uint8_t> encode_registry_blob(const Registry& registry);
// CorruptRegistry when shorter than the digest or the digest does not match;
// otherwise registry_decode of the bytes before the digest.
Result<Registry> decode_registry_blob(std::span<const uint8_t> bytes);

std::string encode_registry_pointer(uint64_t configuration_id);
// Trims spaces and line feeds at both ends; exactly 16 hex digits remain,
// else CorruptRegistryPointer.
Result<uint64_t> decode_registry_pointer(std::span<const uint8_t> bytes);

}  // namespace qv
