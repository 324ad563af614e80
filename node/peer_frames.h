// Where the frames of an identified member connection go.
#pragma once

#include <cstdint>

#include "transport/frame_format.h"

namespace qv {

struct NodeRuntime;

// Takes the node mutex. For now it only counts the frame: the peer session
// that acts on each kind arrives with the replication work.
void dispatch_peer_frame(NodeRuntime& node, uint32_t peer_id, ReceivedFrame frame);

}  // namespace qv
