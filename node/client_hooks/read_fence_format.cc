/*
 * Encodes and decodes the two read-fence payloads with ByteWriter and ByteReader, writing each
 * ballot as round, priority, node. Each decoder checks the exact length first, so the reader never
 * runs past the payload, then reads fields in the order the encoder wrote them.
 */
#include "node/client_hooks/read_fence_format.h"

#include "util/le.h"

namespace qv {

namespace {

void put_ballot(ByteWriter& w, const Ballot& b) {
    w.u64(b.round);
    w.u32(b.priority);
    w.u32(b.node);
}

Ballot get_ballot(ByteReader& r) {
    Ballot b;
    b.round = r.u64();
    b.priority = r.u32();
    b.node = r.u32();
    return b;
}

}  // namespace

std::vector<uint8_t> encode_read_fence_probe(const ReadFenceProbe& probe) {
    std::vector<uint8_t> out;
    out.reserve(kReadFenceProbeBytes);
    ByteWriter w(out);
    put_ballot(w, probe.ballot);
    w.u64(probe.fence_id);
    w.u64(probe.fence_slot);
    return out;
}

std::vector<uint8_t> encode_read_fence_reply(const ReadFenceReply& reply) {
    std::vector<uint8_t> out;
    out.reserve(kReadFenceReplyBytes);
    ByteWriter w(out);
    w.u64(reply.fence_id);
    w.u8(reply.match ? 1 : 0);
    put_ballot(w, reply.promised);
    return out;
}

std::optional<ReadFenceProbe> decode_read_fence_probe(std::span<const uint8_t> payload) {
    if (payload.size() != kReadFenceProbeBytes) return std::nullopt;
    ByteReader r(payload);
    ReadFenceProbe probe;
    probe.ballot = get_ballot(r);
    probe.fence_id = r.u64();
    probe.fence_slot = r.u64();
    return probe;
}

std::optional<ReadFenceReply> decode_read_fence_reply(std::span<const uint8_t> payload) {
    if (payload.size() != kReadFenceReplyBytes) return std::nullopt;
    ByteReader r(payload);
    ReadFenceReply reply;
    reply.fence_id = r.u64();
    const uint8_t match = r.u8();
    // Any match byte above 1 rejects the whole reply rather than being read as true.
    if (match > 1) return std::nullopt;
    reply.match = match == 1;
    reply.promised = get_ballot(r);
    return reply;
}

}  // namespace qv
