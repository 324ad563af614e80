// The transfer offer: what a sender announces about the image it pinned, and
// what a receiver checks the staged copy against before installing it.
// Encoded and checked here only.
//
// 180 bytes, little-endian:
//   0   8   configuration id (barrier)
//   8   8   applied slot (barrier); not 0
//   16  32  history digest at the applied slot (barrier)
//   48  8   image size in bytes; not 0
//   56  32  SHA-256 of the image bytes
//   88  4   page size (barrier); not 0
//   92  8   slot of the last applied write (barrier)
//   100 16  batch id of the last applied write (barrier)
//   116 32  write chain head (barrier)
//   148 32  SHA-256 of the sender's encoded decided registry; zero without one
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/consensus/ids.h"
#include "util/hash.h"

namespace qv {

inline constexpr size_t kTransferOfferSize = 180;

struct TransferOffer {
    uint64_t configuration_id = 0;
    uint64_t applied_slot = 0;
    Digest history_digest{};
    uint64_t image_size = 0;
    Digest image_sha256{};
    uint32_t page_size = 0;
    uint64_t last_write_slot = 0;
    BatchId last_write_batch_id{};
    Digest chain_head{};
    Digest registry_digest{};

    bool operator==(const TransferOffer&) const = default;
};

std::vector<uint8_t> encode_transfer_offer(const TransferOffer& offer);

// None when the length is not 180 or the applied slot, image size or page
// size is 0. The configuration id is the receiver's to judge.
std::optional<TransferOffer> decode_transfer_offer(std::span<const uint8_t> bytes);

}  // namespace qv
