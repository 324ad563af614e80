// The inbound connection of another member once its hello is read and it is
// authenticated: its frames, fed to this node one by one. The session only
// reads; every answer goes out on this node's own link to that member.
#pragma once

#include <cstdint>
#include <memory>

#include "transport/connection.h"
#include "transport/hello_format.h"

namespace qv {

struct NodeRuntime;
class PayloadWriter;
struct PeerLink;
struct TransferReceiveState;

// What the dispatch decides for one frame.
enum class FrameOutcome : uint8_t {
    handled,
    ignored,  // freed; the next frame is read
    end,      // the session returns and the connection is closed
};

struct PeerSession {
    uint32_t peer_id = 0;  // the hello's node id, the only sender it may speak for
    Hello hello;
    // The receiving side of a state transfer from this peer; released with
    // the session, whatever ends it.
    std::shared_ptr<TransferReceiveState> transfer;
    // Stores the payloads this member sends; made at the first.
    std::shared_ptr<PayloadWriter> payload_writer;
};

// The session-start checks (the hello's database, its sender a member of the
// transport, a newer configuration asks for catch-up), then frames until
// one ends the session, the connection fails or the node shuts down. The
// caller closes the connection.
void serve_peer_session(NodeRuntime& node, Connection& connection, const Hello& hello);

// Node mutex held: this node's link to the member, kept alive for a caller
// that goes on without the mutex; none when there is no such link.
std::shared_ptr<PeerLink> find_peer_link(NodeRuntime& node, uint32_t peer_id);

}  // namespace qv
