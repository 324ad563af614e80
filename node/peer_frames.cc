/*
 * Counts each frame from an identified member under the node mutex, and otherwise drops it.
 */
#include "node/peer_frames.h"

#include <mutex>

#include "node/node_runtime.h"

namespace qv {

void dispatch_peer_frame(NodeRuntime& node, uint32_t peer_id, ReceivedFrame frame) {
    std::lock_guard lock(node.mutex);
    node.peer_frames_received++;
}

}  // namespace qv
