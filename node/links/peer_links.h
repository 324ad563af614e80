// The runtime's list of peer links: built from a transport configuration,
// started, and joined when the node stops.
#pragma once

#include <memory>
#include <vector>

#include "node/runtime/peer_link.h"
#include "node/config/transport_config.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// One link per member this node sends to: never to itself or a gateway, and
// from a non-voting node only to data-voters and witnesses; from a voter
// also to each departed member.
void create_peer_links(NodeRuntime& node, const TransportConfig& transport,
                       std::vector<std::shared_ptr<PeerLink>>& links);
Status start_peer_link_threads(NodeRuntime& node);
// Called without the node mutex once every link is closing.
void join_peer_link_threads(NodeRuntime& node);

// Node mutex held: tells the peer once per connection and configuration
// which registry this node installed as the new member of a replacement.
void announce_registry_digest(NodeRuntime& node, PeerLink& link);

}  // namespace qv
