#include "node/replication/peer_session.h"
#include "node/inbound/peer_frames.h"

#include <algorithm>
#include <mutex>

#include "node/links/catch_up.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "node/inbound/peer_frames.h"
#include "node/transfer/transfer_receiver.h"

namespace qv {

namespace {

enum class Standing : uint8_t { refused, member, departed };

bool listed(const std::vector<TransportMember>& members, uint32_t node_id) {
    return std::any_of(members.begin(), members.end(), [&](const TransportMember& m) { return m.node_id == node_id; });
}

// Under the node mutex: a member of another database, or one the transport
// does not serve, gets no frame read.
Standing session_standing(NodeRuntime& node, const Hello& hello) {
    std::lock_guard lock(node.mutex);
    if (hello.database_id != node.engine->database_id) return Standing::refused;
    if (listed(node.transport.departed, hello.node_id)) return Standing::departed;
    if (!listed(node.transport.members, hello.node_id)) return Standing::refused;
    if (hello.configuration_id > node.engine->configuration_id) {
        node.newer_configuration_heard = std::max(node.newer_configuration_heard, hello.configuration_id);
        request_catch_up(node, hello.node_id);
    }
    return Standing::member;
}

// A departed member only learns how its configuration ended, with the
// payloads of the writes before that: an image, a registry or a trim anchor
// of its own is of no use to the configuration it left.
bool departed_may_send(FrameKind kind) {
    return kind == FrameKind::consensus_message || kind == FrameKind::payload_request ||
           kind == FrameKind::payload_ack;
}

}  // namespace

void serve_peer_session(NodeRuntime& node, Connection& connection, const Hello& hello) {
    const Standing standing = session_standing(node, hello);
    if (standing == Standing::refused) return;
    PeerSession session;
    session.peer_id = hello.node_id;
    session.hello = hello;
    const FrameProgress progress = [&node, peer = hello.node_id] {
        node.frame_arriving_from.store(peer);
        node.frame_arriving_pieces.fetch_add(1);
    };
    while (!node.shutting_down.load()) {
        auto frame = read_peer_frame(node, connection, progress);
        if (!frame) break;
        {
            std::lock_guard lock(node.mutex);
            node.peer_frames_received++;
        }
        if (standing == Standing::departed && !departed_may_send(frame->kind)) continue;
        if (dispatch_peer_frame(node, session, *frame) == FrameOutcome::end) break;
    }
    // A transfer cut short leaves no staged file open behind the session.
    release_transfer_receive_state(node, session);
}

}  // namespace qv
