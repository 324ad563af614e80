/*
 * Turns the consensus engine's outbox into frames on peer link queues, with a write's payload
 * queued by name ahead of the message that names it, and builds the payload frames a link's writer
 * loads from the store when it drains such an entry. outbox_dispatch runs under the node mutex and
 * consumes the outbox front to back. send_payload_early takes the mutex only to pick receivers and
 * queues after releasing it. When a payload cannot be loaded, fetch_unloadable_payload asks every
 * link for it, paced per link through fetch_asked and fetch_asked_tick.
 */
#include "node/links/outbox.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/consensus/message_format.h"
#include "engine/store/payload_store.h"
#include "node/runtime/node_runtime.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

namespace {

// Linear scan for the first link with this peer id; nullptr when the node keeps no link to that
// peer, as for itself or a gateway.
PeerLink* link_for(NodeRuntime& node, uint32_t peer_id) {
    for (auto& link : node.links)
        if (link->peer_id == peer_id) return link.get();
    return nullptr;
}

}  // namespace

Result<LinkFrame> consensus_message_frame(uint64_t configuration_id, const PaxosMessage& message) {
    std::vector<uint8_t> body;
    // Room for the 8-byte configuration id plus the largest encoded message, so encoding never
    // grows the buffer.
    body.reserve(8 + kMaxMessageBytes);
    ByteWriter w(body);
    w.u64(configuration_id);
    encode_paxos_message(message, w);
    return encode_frame(FrameKind::consensus_message, {body});
}

Result<bool> send_payload_ahead(PeerLink& link, const WriteEntry& write) {
    // A payload frame carries the digest and then the bytes, so the largest payload is the frame
    // limit less the digest size; checked here because only the name and length are queued.
    if (write.payload_length > kMaxFramePayload - sizeof(Digest)) return fail(Error::FrameTooLarge);
    return link_send_payload_named(link, write.payload_digest, write.payload_length);
}

Result<LinkFrame> load_payload_frame(PayloadStore& payloads, const Digest& hash, uint64_t length) {
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, payloads.load(hash));
    // The queue counted the length the write names.
    if (bytes.size() != length) return fail(Error::PayloadCorrupt);
    return encode_frame(FrameKind::payload_data, {hash, bytes});
}

Result<LinkFrame> queued_frame_bytes(PayloadStore& payloads, QueuedFrame entry) {
    // Only a payload entry is read from the store; every other kind already holds its bytes and is
    // moved out.
    if (entry.kind != QueuedKind::payload) return std::move(entry.frame);
    return load_payload_frame(payloads, entry.payload_hash, entry.payload_length);
}

bool send_payload_request(PeerLink& link, const Digest& hash) {
    auto request = encode_frame(FrameKind::payload_request, {hash});
    return request && link_send(link, std::move(*request));
}

void fetch_unloadable_payload(NodeRuntime& node, const Digest& hash) {
    for (const auto& link : node.links) {
        // Skips a link asked for this same hash within kPayloadFetchTicks: asked at tick 100, it
        // is asked again at tick 120 at the earliest. Only the last hash is remembered, so a
        // different one is asked at once.
        if (link->fetch_asked == hash && node.tick < link->fetch_asked_tick + kPayloadFetchTicks) continue;
        // A refused request leaves the pacing fields alone, so the next call tries this link
        // again.
        if (!send_payload_request(*link, hash)) continue;
        link->fetch_asked = hash;
        link->fetch_asked_tick = node.tick;
    }
}

void send_payload_early(NodeRuntime& node, const Digest& hash, std::span<const uint8_t> bytes) {
    std::vector<std::shared_ptr<PeerLink>> receivers;
    {
        std::lock_guard lock(node.mutex);
        const Engine& engine = *node.engine;
        // Same rule as outbox_dispatch: nothing from a failed node, or while the engine's
        // configuration is not the one the links serve.
        if (node.failed || engine.configuration_id != node.transport_config_id) return;
        // Learners too: their stream then finds the payload on its way.
        for (const auto& link : node.links)
            if (paxos_voter_index(*engine.core, link->peer_id) >= 0 || link->peer_role == NodeRole::Standby ||
                link->peer_role == NodeRole::ReadReplica)
                receivers.push_back(link);
    }
    // Queued outside the node mutex; the shared_ptrs keep each link alive meanwhile.
    for (const auto& link : receivers) {
        if (link_payload_on_way(*link, hash)) continue;
        // Encoded anew for each link, because the send takes the frame by move.
        auto frame = encode_frame(FrameKind::payload_data, {hash, bytes});
        // Too large or out of memory: the proposal's dispatch tries again.
        if (!frame) return;
        (void)link_send_payload(*link, hash, std::move(*frame));
    }
}

Status outbox_dispatch(NodeRuntime& node) {
    Engine& engine = *node.engine;
    // Messages of a configuration the links were not built for wait for the
    // rebuild. The id compared is the one the transport serves, which a
    // registry install advances even when the members stay the same.
    if (engine.configuration_id != node.transport_config_id) return ok();
    if (engine.outbox.empty()) return ok();
    if (node.links.empty()) {
        engine.outbox.clear();
        return ok();
    }
    // A link that refused a frame gets nothing more from this dispatch: its
    // queue is full or its connection down, and retransmission resends.
    std::vector<const PeerLink*> refused;
    size_t handled = 0;
    Status status;
    // `handled` counts consumed messages; a break leaves the failing message and all after it in
    // the outbox.
    for (; handled < engine.outbox.size(); handled++) {
        const PaxosMessage& message = engine.outbox[handled];
        PeerLink* link = link_for(node, message.to);
        // A message to a peer without a link is consumed and dropped.
        if (link == nullptr) continue;
        // With a vote delay, accepted messages are parked until a later tick: 250 ms at a 100 ms
        // tick gives tick + 2 (integer division), and a tick_ms of 0 counts as 1. While
        // releasing_delayed is set they go straight out.
        if (message.kind == MessageKind::accepted && node.vote_delay_ms != 0 &&
            !node.releasing_delayed) {
            node.delayed_messages.push_back(DelayedAcceptedMessage{
                message, node.tick + node.vote_delay_ms / std::max<uint64_t>(node.settings.tick_ms, 1)});
            continue;
        }
        // Later messages to a link that refused are consumed unsent; retransmission covers them.
        if (std::find(refused.begin(), refused.end(), link) != refused.end()) continue;
        const PayloadRef ref = message_payload_ref(message);
        if (ref) {
            auto ahead = send_payload_ahead(*link, message.value.command.write);
            if (!ahead) {
                status = fail(ahead.error());
                break;
            }
            // The payload did not fit the queue, so the message that names it is not sent either.
            if (!*ahead) {
                refused.push_back(link);
                continue;
            }
        }
        auto frame = consensus_message_frame(engine.configuration_id, message);
        if (!frame) {
            status = fail(frame.error());
            break;
        }
        const bool queued =
            ref ? link_send_naming_payload(*link, *ref, std::move(*frame)) : link_send(*link, std::move(*frame));
        if (!queued) refused.push_back(link);
    }
    // Removes only the consumed prefix.
    engine.outbox.erase(engine.outbox.begin(), engine.outbox.begin() + handled);
    return status;
}

}  // namespace qv
