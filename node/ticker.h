// The node's clock: one tick per tick length, which reacts to stop requests
// and failures, cuts connections past their deadlines, and reloads the
// revocation list. The consensus timers and the pumps join it with the
// replication work.
#pragma once

namespace qv {

struct NodeRuntime;

void node_ticker_main(NodeRuntime& node);

// Node mutex held: shuts down every connection past its handshake deadline,
// or identified and past its idle deadline.
void sweep_connection_deadlines(NodeRuntime& node);

}  // namespace qv
