// The client request loop of an accepted, classified client connection:
// requests are answered one by one, and "backup" is served by streaming a
// database image.
#pragma once

#include "node/config/client_identity.h"
#include "transport/connection.h"

namespace qv {

struct NodeRuntime;

// The node's ClientConnectionServer: returns when the connection is done.
void serve_client_connection(NodeRuntime& node, Connection& connection, const ClientIdentity& identity);

}  // namespace qv
