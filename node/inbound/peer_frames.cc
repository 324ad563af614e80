/*
 * Checks each member frame's payload length against a rule for its kind, then hands the frame to
 * that kind's handler. length_rule maps a kind to a minimum, a maximum and the outcome for a
 * length outside them, and a kind with no rule ends the session. dispatch_peer_frame always runs
 * the check first, so every handler sees only lengths in range. Payload data moves into the
 * session's payload writer, and slot streams and commit notices wait for that writer to go idle
 * before their handler runs.
 */
#include "node/inbound/peer_frames.h"

#include <optional>

#include "node/transfer/anchor_probe.h"
#include "node/replication/payload_exchange.h"
#include "node/replication/payload_writer.h"
#include "node/replication/peer_session_consensus.h"
#include "node/client_hooks/read_fence.h"
#include "node/membership/registry_exchange.h"
#include "node/transfer/transfer_receiver.h"
#include "node/transfer/transfer_sender.h"

namespace qv {

namespace {

// With this as the maximum, the upper bound never fails, since no size_t is greater than SIZE_MAX.
inline constexpr size_t kAnyLength = SIZE_MAX;

// Payload lengths a kind accepts, and what a length outside them earns.
struct LengthRule {
    // A default LengthRule{} accepts any length and leaves the whole check to the kind's decoder.
    size_t min = 0;
    size_t max = kAnyLength;
    // `end` cuts the session, while `ignored` drops only the frame and keeps reading.
    FrameOutcome outside = FrameOutcome::end;
};

// exactly(32, ignored) gives {32, 32, ignored}, so a 31- or 33-byte payload is dropped and the
// session continues.
constexpr LengthRule exactly(size_t n, FrameOutcome outside) { return {n, n, outside}; }
// A payload shorter than the minimum always ends the session, and there is no upper bound.
constexpr LengthRule at_least(size_t n) { return {n, kAnyLength, FrameOutcome::end}; }

// Kinds that a member sends on its link. Consensus messages and transfer
// offers are checked whole by their decoders.
std::optional<LengthRule> length_rule(FrameKind kind) {
    using enum FrameOutcome;
    switch (kind) {
        case FrameKind::consensus_message: return LengthRule{};
        case FrameKind::payload_data: return at_least(32);
        case FrameKind::payload_request: return exactly(32, ignored);
        case FrameKind::read_fence_probe: return exactly(32, ignored);
        case FrameKind::read_fence_reply: return exactly(25, ignored);
        case FrameKind::transfer_request: return exactly(8, ignored);
        case FrameKind::transfer_offer: return LengthRule{};
        case FrameKind::transfer_chunk: return at_least(8);
        case FrameKind::transfer_end: return LengthRule{};
        case FrameKind::payload_ack: return exactly(32, ignored);
        case FrameKind::slot_stream: return at_least(16);
        case FrameKind::commit_notice: return exactly(16, end);
        case FrameKind::anchor_query: return exactly(48, ignored);
        case FrameKind::anchor_confirm: return exactly(48, ignored);
        case FrameKind::registry_request: return exactly(8, ignored);
        // Lengths from 9 to 8200 are accepted, so an 8- or 8201-byte blob ends the session.
        case FrameKind::registry_blob: return LengthRule{9, 8200, end};
        case FrameKind::registry_digest_announce: return exactly(40, end);
        case FrameKind::trim_anchor: return exactly(80, ignored);
        // A kind missing from this switch has no rule, and check_peer_frame_length ends the
        // session on it whatever its length.
        default: return std::nullopt;
    }
}

}  // namespace

// A commit notice of 15 bytes returns end (rule exactly 16, end), one of 16 returns handled, and a
// 31-byte payload request returns ignored.
FrameOutcome check_peer_frame_length(FrameKind kind, size_t payload_length) {
    std::optional<LengthRule> rule = length_rule(kind);
    if (!rule) return FrameOutcome::end;
    if (payload_length < rule->min || payload_length > rule->max) return rule->outside;
    return FrameOutcome::handled;
}

// The frame is taken by non-const reference because payload data moves its bytes out of it.
FrameOutcome dispatch_peer_frame(NodeRuntime& node, PeerSession& session, ReceivedFrame& frame) {
    if (FrameOutcome checked = check_peer_frame_length(frame.kind, frame.payload.size());
        checked != FrameOutcome::handled)
        return checked;
    const uint32_t sender = session.peer_id;
    const std::span<const uint8_t> payload = frame.payload;
    switch (frame.kind) {
        case FrameKind::consensus_message:
            return handle_consensus_frame(node, sender, payload, &session);
        case FrameKind::payload_data:
            // The writer is created on the session's first payload_data frame and is kept in the
            // session, so later frames reuse it.
            if (!session.payload_writer) session.payload_writer = std::make_shared<PayloadWriter>(node, sender);
            // The bytes are moved out of the frame, so the `payload` span taken above is not used
            // on this path.
            return session.payload_writer->hand_over(std::move(frame.payload));
        case FrameKind::payload_request: return handle_payload_request(node, sender, payload);
        case FrameKind::payload_ack: return handle_payload_ack(node, sender, payload);
        case FrameKind::slot_stream:
        case FrameKind::commit_notice:
            // A learner takes a write only with its payload in place.
            if (session.payload_writer) session.payload_writer->wait_idle();
            return handle_slot_stream(node, sender, frame.kind, payload);

        // The read fence.
        case FrameKind::read_fence_probe:
            // The read-fence handlers return nothing, so a frame that passes the length check
            // never ends the session here.
            handle_read_fence_probe(node, sender, payload);
            return FrameOutcome::handled;
        case FrameKind::read_fence_reply:
            handle_read_fence_reply(node, sender, payload);
            return FrameOutcome::handled;

        // State transfer; `session.transfer` holds the receiving side.
        case FrameKind::transfer_request: return serve_transfer_request(node, sender, payload, session.number);
        case FrameKind::transfer_offer: return receive_transfer_offer(node, session, payload);
        case FrameKind::transfer_chunk: return receive_transfer_chunk(node, session, payload);
        case FrameKind::transfer_end: return install_transfer_image(node, session, payload);

        // History anchors, the registry, trim anchors.
        case FrameKind::anchor_query: return handle_anchor_query(node, sender, payload);
        case FrameKind::anchor_confirm: return handle_anchor_confirm(node, sender, payload);
        case FrameKind::registry_request: return serve_registry_request(node, sender, payload);
        case FrameKind::registry_blob: return install_fetched_registry(node, sender, payload);
        case FrameKind::registry_digest_announce: return handle_registry_digest(node, sender, payload);
        case FrameKind::trim_anchor: return handle_trim_anchor(node, sender, payload);

        // Every kind that has a length rule has its own case above, so this only keeps any other
        // kind ending the session.
        default: return FrameOutcome::end;
    }
}

}  // namespace qv
