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

// Under the node mutex: a member of another database, or one the transport
// does not serve, gets no frame read.
bool session_may_start(NodeRuntime& node, const Hello& hello) {
    std::lock_guard lock(node.mutex);
    if (hello.database_id != node.engine->database_id) return false;
    const auto& members = node.transport.members;
    if (std::none_of(members.begin(), members.end(),
                     [&](const TransportMember& m) { return m.node_id == hello.node_id; }))
        return false;
    if (hello.configuration_id > node.engine->configuration_id) request_catch_up(node, hello.node_id);
    return true;
}

}  // namespace

void serve_peer_session(NodeRuntime& node, Connection& connection, const Hello& hello) {
    if (!session_may_start(node, hello)) return;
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
        if (dispatch_peer_frame(node, session, *frame) == FrameOutcome::end) break;
    }
    // A transfer cut short leaves no staged file open behind the session.
    release_transfer_receive_state(node, session);
}

}  // namespace qv
