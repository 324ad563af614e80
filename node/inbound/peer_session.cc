#include "node/replication/peer_session.h"
#include "node/inbound/peer_frames.h"

#include <algorithm>
#include <mutex>

#include "node/links/catch_up.h"
#include "node/runtime/inbound_auth.h"
#include "node/runtime/node_runtime.h"
#include "node/inbound/peer_frames.h"
#include "node/replication/payload_exchange.h"
#include "node/transfer/transfer_receiver.h"
#include "util/le.h"

namespace qv {

namespace {

enum class Standing : uint8_t { refused, member, departed };

bool listed(const std::vector<TransportMember>& members, uint32_t node_id) {
    return std::any_of(members.begin(), members.end(), [&](const TransportMember& m) { return m.node_id == node_id; });
}

// Under the node mutex: a member of another database, or one the transport
// does not serve, gets no frame read. A departed member left the
// configuration before the transport's: only the newest change's removed
// voter is listed, and each change moves the configuration on by one.
Standing session_standing(NodeRuntime& node, const Hello& hello, PeerSession& session) {
    std::lock_guard lock(node.mutex);
    if (hello.database_id != node.engine->database_id) return Standing::refused;
    if (listed(node.transport.departed, hello.node_id)) {
        if (node.transport.configuration_id == 0) return Standing::refused;
        session.left_configuration = node.transport.configuration_id - 1;
        return Standing::departed;
    }
    if (!listed(node.transport.members, hello.node_id)) return Standing::refused;
    if (hello.configuration_id > node.engine->configuration_id) {
        node.newer_configuration_heard = std::max(node.newer_configuration_heard, hello.configuration_id);
        request_catch_up(node, hello.node_id);
    }
    return Standing::member;
}

// A departed member only learns how its configuration ended, with the
// payloads of the writes before that: its consensus frames count only in
// the configuration it left (where only a learn is answered, through the
// stop sign), and it gets again only a payload it was answered with. An
// image, a registry, a trim anchor or anything of the configuration that
// followed is not its business.
bool departed_may_send(const PeerSession& session, const ReceivedFrame& frame) {
    switch (frame.kind) {
        case FrameKind::consensus_message:
            return frame.payload.size() >= 8 && get_u64(frame.payload.data()) == *session.left_configuration;
        case FrameKind::payload_request: {
            if (frame.payload.size() != kPayloadHashBytes) return false;
            Digest hash;
            std::copy_n(frame.payload.begin(), kPayloadHashBytes, hash.begin());
            const auto& answered = session.answered_payloads;
            return std::find(answered.begin(), answered.end(), hash) != answered.end();
        }
        case FrameKind::payload_ack: return true;
        default: return false;
    }
}

}  // namespace

void serve_peer_session(NodeRuntime& node, Connection& connection, const Hello& hello) {
    PeerSession session;
    const Standing standing = session_standing(node, hello, session);
    if (standing == Standing::refused) return;
    session.peer_id = hello.node_id;
    session.hello = hello;
    // A large frame arriving stands in for the leader's heartbeats: only a
    // member's can be its leader's.
    FrameProgress progress;
    if (standing == Standing::member)
        progress = [&node, peer = hello.node_id] {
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
        if (standing == Standing::departed && !departed_may_send(session, *frame)) continue;
        if (dispatch_peer_frame(node, session, *frame) == FrameOutcome::end) break;
    }
    // A transfer cut short leaves no staged file open behind the session.
    release_transfer_receive_state(node, session);
}

}  // namespace qv
