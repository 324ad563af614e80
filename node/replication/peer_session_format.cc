/*
 * Decodes and encodes the payloads of the consensus, slot stream and commit notice frames: each
 * decoder checks the length before reading the fixed little-endian header, and each encoder writes
 * the same header and wraps the body with encode_frame.
 */
#include "node/replication/peer_session_format.h"

#include "engine/consensus/message_format.h"
#include "engine/consensus/value_format.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

Result<ConsensusFrame> decode_consensus_frame(std::span<const uint8_t> payload) {
    if (payload.size() < 8) return fail(Error::TruncatedRecord);
    ConsensusFrame frame;
    frame.configuration_id = get_u64(payload.data());
    // The message decoder gets every byte after the 8-byte configuration id.
    QV_ASSIGN_OR_RETURN(frame.message, decode_paxos_message(payload.subspan(8)));
    return frame;
}

Result<SlotStreamFrame> decode_slot_stream(std::span<const uint8_t> payload) {
    if (payload.size() < kSlotStreamHeaderBytes) return fail(Error::TruncatedRecord);
    SlotStreamFrame frame;
    frame.configuration_id = get_u64(payload.data());
    frame.slot = get_u64(payload.data() + 8);
    // Zero is refused for both, so a slot stream never names slot 0.
    if (frame.configuration_id == 0 || frame.slot == 0) return fail(Error::InvalidFrame);
    ByteReader r(payload.subspan(kSlotStreamHeaderBytes));
    QV_ASSIGN_OR_RETURN(frame.value, decode_paxos_value(r));
    // A 40-byte payload whose value decodes from 20 bytes leaves 4 over and is refused.
    if (!r.at_end()) return fail(Error::MalformedMessage);
    return frame;
}

Result<LinkFrame> slot_stream_frame(uint64_t configuration_id, uint64_t slot, const PaxosValue& value) {
    std::vector<uint8_t> body;
    // Reserved once: 16 header bytes plus the value's encoded length.
    body.reserve(kSlotStreamHeaderBytes + encoded_value_length(value));
    ByteWriter w(body);
    w.u64(configuration_id);
    w.u64(slot);
    encode_paxos_value(value, w);
    return encode_frame(FrameKind::slot_stream, {body});
}

Result<CommitNotice> decode_commit_notice(std::span<const uint8_t> payload) {
    if (payload.size() != kCommitNoticeBytes) return fail(Error::InvalidFrame);
    CommitNotice notice{get_u64(payload.data()), get_u64(payload.data() + 8)};
    // A commit slot of 0 is accepted.
    if (notice.configuration_id == 0) return fail(Error::InvalidFrame);
    return notice;
}

Result<LinkFrame> commit_notice_frame(uint64_t configuration_id, uint64_t commit_slot) {
    uint8_t body[kCommitNoticeBytes];
    put_u64(body, configuration_id);
    put_u64(body + 8, commit_slot);
    return encode_frame(FrameKind::commit_notice, {body});
}

}  // namespace qv
