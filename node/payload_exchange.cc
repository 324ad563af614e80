/*
 * Handles a peer's payload frames: the payload data, requests for a payload, and acknowledgements.
 * Each frame body begins with the payload's hash, and in a data frame the bytes after it must hash
 * to it. Stored data is acknowledged to the sender and releases the consensus messages parked on
 * that hash. Requests are answered from the engine's payload store, with the frame built and sent
 * outside the node mutex. Acks are passed on to the sender's link.
 */
#include "node/payload_exchange.h"

#include <mutex>

#include "node/node_pump.h"
#include "node/node_runtime.h"
#include "node/node_stop.h"
#include "node/parked_messages.h"
#include "node/peer_session_steps.h"
#include "transport/frame_format.h"

namespace qv {

namespace {

// Callers first check that the span holds at least kPayloadHashBytes; the leading bytes are the
// hash.
Digest hash_named(std::span<const uint8_t> payload) {
    Digest hash;
    std::copy_n(payload.begin(), kPayloadHashBytes, hash.begin());
    return hash;
}

}  // namespace

// Runs under the node mutex. It applies and persists each parked message for the hash in turn,
// with the current configuration id passed to take_parked_messages. The first failure fails the
// node and skips the pump; otherwise one pump follows all of them.
void feed_parked_messages(NodeRuntime& node, const Digest& payload_hash) {
    Engine& engine = *node.engine;
    for (const PaxosMessage& message : take_parked_messages(node.parked, payload_hash, engine.configuration_id)) {
        auto step = apply_and_persist_message(engine, message);
        if (!step) {
            node_fail(node, step.error());
            return;
        }
    }
    node_pump(node);
}

FrameOutcome handle_payload_frame(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    // A body too short to name a hash, or bytes that do not match their hash, end the connection
    // rather than being ignored.
    if (payload.size() < kPayloadHashBytes) return FrameOutcome::end;
    const Digest hash = hash_named(payload);
    const std::span<const uint8_t> bytes = payload.subspan(kPayloadHashBytes);
    if (sha256({bytes}) != hash) return FrameOutcome::end;
    std::lock_guard lock(node.mutex);
    // Checked only after the hash check, so a malformed frame still ends the connection on a
    // failed node.
    if (node.failed) return FrameOutcome::ignored;
    if (auto stored = node.engine->payloads.store(bytes); !stored) {
        // Larger than any write may be: the sender's fault, not this node's.
        if (stored.error() == Error::TransactionTooLarge) return FrameOutcome::end;
        node_fail(node, stored.error());
        return FrameOutcome::ignored;
    }
    // The ack is sent only while the sender still has a link.
    if (std::shared_ptr<PeerLink> link = find_peer_link(node, sender)) {
        auto ack = encode_frame(FrameKind::payload_ack, {hash});
        if (!ack) return FrameOutcome::handled;
        link_send(*link, std::move(*ack));
    }
    // The payload these messages named is now stored, so they can be applied.
    if (node.parked.contains(hash)) feed_parked_messages(node, hash);
    return FrameOutcome::handled;
}

FrameOutcome handle_payload_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    // A request is exactly one hash; any other size is ignored, not ended.
    if (payload.size() != kPayloadHashBytes) return FrameOutcome::ignored;
    const Digest hash = hash_named(payload);
    std::shared_ptr<PeerLink> link;
    Result<std::vector<uint8_t>> loaded = fail(Error::PayloadMissing);
    {
        std::lock_guard lock(node.mutex);
        link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
        loaded = node.engine->payloads.load(hash);
    }
    // A payload this node does not hold goes unanswered.
    if (!loaded) return FrameOutcome::ignored;
    // A payload too large for one frame is refused here, before any copy.
    auto frame = encode_frame(FrameKind::payload_data, {hash, *loaded});
    if (!frame) return FrameOutcome::ignored;
    link_send(*link, std::move(*frame));
    return FrameOutcome::handled;
}

FrameOutcome handle_payload_ack(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    if (payload.size() != kPayloadHashBytes) return FrameOutcome::ignored;
    std::shared_ptr<PeerLink> link;
    {
        // Only to find the link: a rebuild may swap the list.
        std::lock_guard lock(node.mutex);
        link = find_peer_link(node, sender);
    }
    if (!link) return FrameOutcome::ignored;
    // Runs without the mutex. It tells the link that the peer holds this payload, so that later
    // frames naming it need not send it first.
    link_payload_acknowledged(*link, hash_named(payload));
    return FrameOutcome::handled;
}

}  // namespace qv
