/*
 * Writes and reads the transfer offer's fixed layout. Decoding reads the fields in exactly the
 * order encoding writes them, so the two must change together.
 */
#include "engine/transfer/transfer_offer_format.h"

#include "util/le.h"

namespace qv {

std::vector<uint8_t> encode_transfer_offer(const TransferOffer& o) {
    std::vector<uint8_t> out;
    out.reserve(kTransferOfferSize);
    ByteWriter w(out);
    w.u64(o.configuration_id);
    w.u64(o.applied_slot);
    w.bytes(o.history_digest);
    w.u64(o.image_size);
    w.bytes(o.image_sha256);
    w.u32(o.page_size);
    w.u64(o.last_write_slot);
    w.bytes(o.last_write_batch_id);
    w.bytes(o.chain_head);
    w.bytes(o.registry_digest);
    return out;
}

std::optional<TransferOffer> decode_transfer_offer(std::span<const uint8_t> bytes) {
    if (bytes.size() != kTransferOfferSize) return std::nullopt;
    ByteReader r(bytes);
    TransferOffer o;
    o.configuration_id = r.u64();
    o.applied_slot = r.u64();
    r.copy(o.history_digest.data(), o.history_digest.size());
    o.image_size = r.u64();
    r.copy(o.image_sha256.data(), o.image_sha256.size());
    o.page_size = r.u32();
    o.last_write_slot = r.u64();
    r.copy(o.last_write_batch_id.data(), o.last_write_batch_id.size());
    r.copy(o.chain_head.data(), o.chain_head.size());
    r.copy(o.registry_digest.data(), o.registry_digest.size());
    // The length check alone does not prove the fields filled the span: at_end also requires the
    // reads to have consumed every byte, which ties the field list to kTransferOfferSize.
    if (!r.at_end() || o.applied_slot == 0 || o.image_size == 0 || o.page_size == 0) return std::nullopt;
    return o;
}

}  // namespace qv
