// The server side of an accepted member connection once its hello is read:
// binding it to the peer it proved to be, and reading its frames.
#pragma once

#include <cstdint>

#include "platform/socket.h"
#include "transport/connection.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

struct ConnectionIdentity {
    uint32_t node_id = 0;
    bool peer_node = false;  // the connection is another member's link
};

// The connection limit: the setting, or 4 per member plus 16 when it is 0.
uint64_t inbound_connection_limit(const NodeRuntime& node);

// Records who the connection is and starts its idle clock. Past the per-peer
// limit, the oldest connection of the same peer is evicted (shut down). A
// connection that is not a configured member's link is refused (false) when
// the identified clients already fill the inbound limit. A connection the
// accept loop never registered binds nothing and is not refused.
bool bind_connection_peer(NodeRuntime& node, platform::Socket stream, ConnectionIdentity identity);

// Moves the connection's idle deadline forward; takes the node mutex.
void touch_connection(NodeRuntime& node, platform::Socket stream);

// The next frame, plain or sealed as the connection now runs; the idle
// deadline moves forward after each. `progress` as read_connection_frame.
Result<ReceivedFrame> read_peer_frame(NodeRuntime& node, Connection& connection, const FrameProgress& progress = {});

}  // namespace qv
