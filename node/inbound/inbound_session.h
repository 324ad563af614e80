// The thread of one accepted connection.
#pragma once

#include "platform/socket.h"

namespace qv {

struct NodeRuntime;

// TLS when the node runs it, the hello, the identity checks and the
// shared-secret handshake, then the connection is served. Whatever happens,
// the connection is unregistered, closed, and its slot released last: after
// that the runtime may be gone.
void inbound_connection_main(NodeRuntime& node, platform::Socket stream);

}  // namespace qv
