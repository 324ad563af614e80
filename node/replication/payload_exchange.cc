#include "node/replication/payload_exchange.h"

#include <mutex>

#include "node/links/outbox.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/runtime/parked_messages.h"
#include "node/replication/peer_session_steps.h"
#include "platform/failpoint.h"
#include "transport/frame_format.h"

namespace qv {

namespace {

Digest hash_named(std::span<const uint8_t> payload) {
    Digest hash;
    std::copy_n(payload.begin(), kPayloadHashBytes, hash.begin());
    return hash;
}

}  // namespace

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

void ask_for_payload(NodeRuntime& node, uint32_t sender, const Digest& hash) {
    if (std::shared_ptr<PeerLink> link = find_peer_link(node, sender)) send_payload_request(*link, hash);
}

FrameOutcome handle_payload_frame(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                  ReceivedPayloadMark* mark) {
    if (payload.size() < kPayloadHashBytes) return FrameOutcome::end;
    const Digest hash = hash_named(payload);
    const std::span<const uint8_t> bytes = payload.subspan(kPayloadHashBytes);
    // Node mutex held: the payload is not coming after all.
    auto unmark = [&] {
        if (mark == nullptr) return;
        mark->storing = false;
        if (node.parked.contains(hash)) ask_for_payload(node, sender, hash);
    };
    if (sha256({bytes}) != hash) {
        std::lock_guard lock(node.mutex);
        unmark();
        return FrameOutcome::end;
    }
    {
        std::lock_guard lock(node.mutex);
        if (node.failed) return FrameOutcome::ignored;
    }
    // Written and synced without the node mutex: a large payload would hold
    // up the ticker past the election timeout. The engine outlives every
    // peer session, and its payload store takes no lock of the node's.
    PayloadStore& payloads = node.engine->payloads;
    auto stored = payloads.store(bytes);
    platform::check_failpoint(platform::failpoint::kAfterPayloadReceived);

    std::lock_guard lock(node.mutex);
    HoldStep site("payload frame");
    if (node.failed) return FrameOutcome::ignored;
    if (!stored) {
        unmark();
        // Larger than any write may be: the sender's fault, not this node's.
        if (stored.error() == Error::TransactionTooLarge) return FrameOutcome::end;
        node_fail(node, stored.error());
        return FrameOutcome::ignored;
    }
    // Until a persisted message names it, reclamation may have removed the
    // file while the mutex was free: it is asked for again, and nothing is
    // acknowledged or fed meanwhile.
    if (Status held = payloads.present(hash); !held) {
        if (held.error() != Error::PayloadMissing) {
            node_fail(node, held.error());
            return FrameOutcome::ignored;
        }
        if (mark != nullptr) mark->storing = false;
        ask_for_payload(node, sender, hash);
        return FrameOutcome::handled;
    }
    if (mark != nullptr) mark->storing = false;
    if (std::shared_ptr<PeerLink> link = find_peer_link(node, sender)) {
        auto ack = encode_frame(FrameKind::payload_ack, {hash});
        if (!ack) return FrameOutcome::handled;
        link_send(*link, std::move(*ack));
    }
    platform::check_failpoint(platform::failpoint::kAfterPayloadAck);
    if (node.parked.contains(hash)) feed_parked_messages(node, hash);
    return FrameOutcome::handled;
}

FrameOutcome handle_payload_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    if (payload.size() != kPayloadHashBytes) return FrameOutcome::ignored;
    const Digest hash = hash_named(payload);
    std::shared_ptr<PeerLink> link;
    {
        std::lock_guard lock(node.mutex);
        link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
    }
    // Read and checked without the mutex, as a large payload takes long;
    // one reclaimed meanwhile is simply not sent.
    auto loaded = node.engine->payloads.load(hash);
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
    link_payload_acknowledged(*link, hash_named(payload));
    return FrameOutcome::handled;
}

}  // namespace qv
