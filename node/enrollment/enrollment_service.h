// The issuer's side of enrollment on a running node: which node ids may be
// given a token, and serving one enrollment connection (hello class 2) from
// its request to the signed certificate or the one-byte refusal.
#pragma once

#include <cstdint>

#include "transport/connection.h"
#include "transport/hello_format.h"

namespace qv {

struct NodeRuntime;

// Node mutex held: the id belongs to a member of the transport
// configuration whose role is not gateway; with an empty transport
// configuration, only this node's own id.
bool is_configured_peer(const NodeRuntime& node, uint32_t node_id);

// One request, one reply, then the caller closes the connection. Every
// refusal is the same byte: the enrolling side is not told why. A node that
// is not an enrollment issuer closes the connection without a word.
void serve_enrollment(NodeRuntime& node, Connection& connection, const ReceivedHello& hello);

}  // namespace qv
