// The dispatch of an identified member's frames by kind, with the length
// rule each kind's payload must meet before its handler sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"
#include "transport/frame_format.h"

namespace qv {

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
