/*
 * Brings a lagging node up to date. It either asks a linked member for a state image from its
 * applied slot, or asks a voter for learn messages covering the slots after it. request_catch_up
 * keeps a single request pending and sends no new one within kCatchUpRetryTicks of the last. The
 * learn path and the on-connect sync path queue their messages on the engine's output, then run
 * engine_pump to send them.
 */
#include "node/links/catch_up.h"

#include <algorithm>

#include "engine/engine_pump.h"
#include "node/runtime/node_runtime.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

// The 8-byte body is exactly the length the transfer_request rule accepts.
Result<LinkFrame> transfer_request_frame(uint64_t applied_slot) {
    uint8_t body[8];
    put_u64(body, applied_slot);
    return encode_frame(FrameKind::transfer_request, {body});
}

bool request_catch_up(NodeRuntime& node, uint32_t peer_id) {
    // While an earlier request is still inside its retry window, this reports success without
    // sending anything.
    if (node.catch_up_pending && node.tick < node.catch_up_tick + kCatchUpRetryTicks) return true;
    // A departed member is linked too, but serves no image: asked, it would
    // hold the next request off for the whole pause.
    const auto& members = node.transport.members;
    if (std::none_of(members.begin(), members.end(), [&](const TransportMember& m) { return m.node_id == peer_id; }))
        return false;
    std::shared_ptr<PeerLink> link = find_peer_link(node, peer_id);
    if (!link) return false;
    node.catch_up_peer = peer_id;
    node.catch_up_pending = true;
    node.catch_up_tick = node.tick;
    const Engine& engine = *node.engine;
    // A joining engine asks from slot 0.
    auto frame = transfer_request_frame(engine.join ? 0 : engine.applied.applied_slot);
    if (!frame) return false;
    link_send(*link, std::move(*frame));
    return true;
}

Status request_learn_from_voter(Engine& engine, uint32_t peer_id, uint64_t through_slot) {
    if (waits_to_join_later(engine) || paxos_voter_index(*engine.core, peer_id) < 0) return ok();
    PaxosOutput& out = *engine.output;
    out.reset();
    uint64_t from = engine.applied.applied_slot + 1;
    // The first request is always sent. With applied slot 100 and through_slot 100, one learn is
    // sent from slot 101, and then from exceeds through_slot; at most kMaxLearnRequests are sent.
    for (uint64_t sent = 0; sent < kMaxLearnRequests && (sent == 0 || from <= through_slot); sent++) {
        PaxosMessage m;
        m.kind = MessageKind::learn;
        m.from = engine.node_id;
        m.to = peer_id;
        m.from_slot = from;
        m.count = kSlotsPerRange;
        out.append_message(m);
        from += kSlotsPerRange;
    }
    return engine_pump(engine);
}

Status sync_voter_on_connect(Engine& engine, uint32_t peer_id) {
    PaxosCore& core = *engine.core;
    // The call does nothing and returns ok when this node is not a voter, when the peer is itself
    // or not a voter, or while the engine waits to join.
    if (!core.voter || peer_id == engine.node_id || paxos_voter_index(core, peer_id) < 0 ||
        waits_to_join_later(engine))
        return ok();
    QV_TRY(paxos_sync_voter_on_connect(core, peer_id, *engine.output));
    return engine_pump(engine);
}

}  // namespace qv
