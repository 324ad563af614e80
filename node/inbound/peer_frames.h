// A peer session's frame loop, and the dispatch of an identified member's
// frames by kind with the length rule each kind's payload must meet before
// its handler sees it. It sits above every subsystem whose frames it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"
#include "transport/connection.h"
#include "transport/hello_format.h"
#include "transport/frame_format.h"

namespace qv {

// The session-start checks (the hello's database, its sender a member of the
// transport, a newer configuration asks for catch-up), then frames until
// one ends the session, the connection fails or the node shuts down. The
// caller closes the connection.
void serve_peer_session(NodeRuntime& node, Connection& connection, const Hello& hello);

// What a payload length outside its kind's rule earns; `handled` when the
// length is acceptable and the handler decides. Kinds without a handler on
// a member connection (hello, client, authentication, backup and enrollment
// frames, 29 and 30) end the session whatever their length.
FrameOutcome check_peer_frame_length(FrameKind kind, size_t payload_length);

// Length rule first, then the kind's handler. Called without the node
// mutex; each handler takes it for its own steps. A payload's bytes move to
// the session's payload writer.
FrameOutcome dispatch_peer_frame(NodeRuntime& node, PeerSession& session, ReceivedFrame& frame);

}  // namespace qv
