// Rebuilding the peer links in place when the decided membership no longer
// matches the transport: new links are built and swapped in under the node
// mutex, the old ones are torn down without it, then the new ones start.
#pragma once

#include "node/config/transport_config.h"

namespace qv {

struct NodeRuntime;
struct Registry;

// Same members in the same order, each with the same id, role, host and port.
bool registry_matches_transport(const TransportConfig& transport, const Registry& registry);

// Node mutex held: the engine holds a decided registry the transport does
// not match.
bool transport_rebuild_needed(const NodeRuntime& node);

// Called without the node mutex. A failure to build the new transport ends
// the process with exit code 1 after its log line: the node cannot go on
// with links for a membership that is no longer decided.
void rebuild_transport(NodeRuntime& node);

}  // namespace qv
