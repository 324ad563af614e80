// The client class of an accepted connection: who it is, the checks it
// passes, its shared-secret handshake, and the hand-over to the host's
// client server.
#pragma once

#include "transport/connection.h"
#include "transport/hello_format.h"

namespace qv {

struct NodeRuntime;

// Every failed check closes the connection without a word (the caller
// closes it when this returns).
void serve_client_class_connection(NodeRuntime& node, Connection& connection, const ReceivedHello& hello);

}  // namespace qv
