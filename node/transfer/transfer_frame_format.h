// Payloads of the state-transfer, history-anchor and registry frames, each
// encoded and checked here alone. Little-endian:
//
//   transfer_request (7)          u64 applied slot of the requester
//   transfer_offer (8)            a TransferOffer (engine/transfer/transfer_offer_format.h)
//   transfer_chunk (9)            u64 byte offset, then 1 .. 1,048,576 image bytes
//   transfer_end (10)             empty
//   anchor_query (21)             u64 probe id (not 0), u64 slot (not 0),
//                                 32-byte history digest at that slot
//   anchor_confirm (22)           the anchor_query payload echoed
//   registry_request (25)         u64 configuration id (not 0)
//   registry_blob (26)            u64 configuration id (not 0), then the file
//                                 registries/<16 hex>: 1 .. 8,192 bytes
//   registry_digest_announce (27) u64 configuration id (not 0), 32-byte SHA-256
//                                 of the encoded registry
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/transfer/transfer_offer_format.h"
#include "node/runtime/peer_link.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kAnchorQueryBytes = 48;
inline constexpr size_t kMaxRegistryBlobFrame = 8192;

struct AnchorQuery {
    uint64_t probe_id = 0;
    uint64_t slot = 0;
    Digest digest{};
    bool operator==(const AnchorQuery&) const = default;
};

// None for another length than 48, a probe id or a slot of 0.
std::optional<AnchorQuery> decode_anchor_query(std::span<const uint8_t> payload);
Result<LinkFrame> anchor_query_frame(const AnchorQuery& query);
Result<LinkFrame> anchor_confirm_frame(const AnchorQuery& query);

struct TransferChunk {
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;
};
// None below 8 bytes; the chunk's length and offset are the receiver's to judge.
std::optional<TransferChunk> decode_transfer_chunk(std::span<const uint8_t> payload);
Result<LinkFrame> transfer_chunk_frame(uint64_t offset, std::span<const uint8_t> bytes);
Result<LinkFrame> transfer_offer_frame(const TransferOffer& offer);
Result<LinkFrame> transfer_end_frame();

// None for another length than 8 or a configuration id of 0.
std::optional<uint64_t> decode_registry_request(std::span<const uint8_t> payload);

struct RegistryBlobFrame {
    uint64_t configuration_id = 0;
    std::span<const uint8_t> blob;
};
// None for a payload outside 9 .. 8,200 bytes or a configuration id of 0.
std::optional<RegistryBlobFrame> decode_registry_blob_frame(std::span<const uint8_t> payload);
// InvalidFrame for an empty blob or one over 8,192 bytes.
Result<LinkFrame> registry_blob_frame(uint64_t configuration_id, std::span<const uint8_t> blob);

struct RegistryDigestAnnounce {
    uint64_t configuration_id = 0;
    Digest digest{};
};
// None for another length than 40 or a configuration id of 0.
std::optional<RegistryDigestAnnounce> decode_registry_digest_announce(std::span<const uint8_t> payload);

}  // namespace qv
