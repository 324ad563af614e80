// Admitting accepted connections: the limit, the records the runtime keeps
// of them, and the loop that accepts until the node shuts down.
#pragma once

#include "platform/socket.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// ShuttingDown or ConnectionLimit refuse; otherwise the connection is
// recorded with its handshake deadline and counted.
Status admit_inbound_connection(NodeRuntime& node, platform::Socket stream);
void unregister_inbound_connection(NodeRuntime& node, platform::Socket stream);
// The last touch of the runtime by a connection thread: once the count
// reaches 0 the exit path may free the runtime.
void release_inbound_slot(NodeRuntime& node);
void wait_inbound_drained(NodeRuntime& node);

// Accepts until the node shuts down. Aborted connections and transient
// network errors are retried, running out of descriptors or memory backs
// off briefly; any other accept error is the node's fatal error.
void run_inbound_accept_loop(NodeRuntime& node);

}  // namespace qv
