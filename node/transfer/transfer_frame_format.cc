/*
 * Encodes and decodes the payloads of the transfer, anchor and registry frames with little-endian
 * helpers, then passes each body to encode_frame with its frame kind. Decoders check exact or
 * bounded lengths and reject probe ids, slots and configuration ids of 0. The spans they return
 * point into the caller's payload and are valid only while it lives.
 */
#include "node/transfer/transfer_frame_format.h"

#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

namespace {

std::array<uint8_t, kAnchorQueryBytes> encode_anchor_query(const AnchorQuery& q) {
    // Layout: bytes 0–7 hold the probe id, 8–15 the slot and 16–47 the digest, filling all 48
    // bytes.
    std::array<uint8_t, kAnchorQueryBytes> out{};
    put_u64(out.data(), q.probe_id);
    put_u64(out.data() + 8, q.slot);
    std::copy(q.digest.begin(), q.digest.end(), out.begin() + 16);
    return out;
}

}  // namespace

std::optional<AnchorQuery> decode_anchor_query(std::span<const uint8_t> payload) {
    // The exact-length check comes first, so the reader below never runs past the payload.
    if (payload.size() != kAnchorQueryBytes) return std::nullopt;
    ByteReader r(payload);
    AnchorQuery q;
    q.probe_id = r.u64();
    q.slot = r.u64();
    r.copy(q.digest.data(), q.digest.size());
    // Queries and confirms share this decoder, so neither kind is ever accepted with a zero id or
    // slot.
    if (q.probe_id == 0 || q.slot == 0) return std::nullopt;
    return q;
}

Result<LinkFrame> anchor_query_frame(const AnchorQuery& query) {
    auto body = encode_anchor_query(query);
    return encode_frame(FrameKind::anchor_query, {body});
}

Result<LinkFrame> anchor_confirm_frame(const AnchorQuery& query) {
    auto body = encode_anchor_query(query);
    return encode_frame(FrameKind::anchor_confirm, {body});
}

std::optional<TransferChunk> decode_transfer_chunk(std::span<const uint8_t> payload) {
    // A payload of exactly 8 bytes gives an empty chunk at its offset.
    if (payload.size() < 8) return std::nullopt;
    return TransferChunk{get_u64(payload.data()), payload.subspan(8)};
}

Result<LinkFrame> transfer_chunk_frame(uint64_t offset, std::span<const uint8_t> bytes) {
    std::array<uint8_t, 8> head{};
    put_u64(head.data(), offset);
    return encode_frame(FrameKind::transfer_chunk, {head, bytes});
}

Result<LinkFrame> transfer_offer_frame(const TransferOffer& offer) {
    std::vector<uint8_t> body = encode_transfer_offer(offer);
    return encode_frame(FrameKind::transfer_offer, {body});
}

Result<LinkFrame> transfer_end_frame() { return encode_frame(FrameKind::transfer_end, {}); }

std::optional<uint64_t> decode_registry_request(std::span<const uint8_t> payload) {
    if (payload.size() != 8) return std::nullopt;
    uint64_t id = get_u64(payload.data());
    if (id == 0) return std::nullopt;
    return id;
}

std::optional<RegistryBlobFrame> decode_registry_blob_frame(std::span<const uint8_t> payload) {
    // 9 is the 8-byte id plus at least one blob byte; the upper bound is 8 + 8192 = 8200.
    if (payload.size() < 9 || payload.size() > 8 + kMaxRegistryBlobFrame) return std::nullopt;
    RegistryBlobFrame f{get_u64(payload.data()), payload.subspan(8)};
    if (f.configuration_id == 0) return std::nullopt;
    return f;
}

Result<LinkFrame> registry_blob_frame(uint64_t configuration_id, std::span<const uint8_t> blob) {
    if (blob.empty() || blob.size() > kMaxRegistryBlobFrame) return fail(Error::InvalidFrame);
    std::array<uint8_t, 8> head{};
    put_u64(head.data(), configuration_id);
    return encode_frame(FrameKind::registry_blob, {head, blob});
}

std::optional<RegistryDigestAnnounce> decode_registry_digest_announce(std::span<const uint8_t> payload) {
    // 40 is the 8-byte configuration id plus the 32-byte digest.
    if (payload.size() != 40) return std::nullopt;
    RegistryDigestAnnounce a;
    a.configuration_id = get_u64(payload.data());
    std::copy(payload.begin() + 8, payload.end(), a.digest.begin());
    if (a.configuration_id == 0) return std::nullopt;
    return a;
}

}  // namespace qv
