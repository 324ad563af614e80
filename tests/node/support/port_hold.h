// Loopback ports held for the nodes a test starts, so that nothing else in
// any process takes one between the test choosing it and the node binding it.
#pragma once

#include "platform/socket.h"
#include "util/result.h"

namespace qv::test {

// A port held from before a node's first start to the test's end: a socket
// bound to it with SO_REUSEADDR but never listening. Linux hands a port
// bound that way neither to another bind to port 0 nor to an outgoing
// connection's automatic bind, while the node's own listener (SO_REUSEADDR
// too) still binds and listens on it, in this process or a child. A port
// merely released after binding port 0 can be taken by any process's
// connection, or a proxy of this test, before the node binds it.
Result<platform::Socket> reserve_port(const char* host);

}  // namespace qv::test
