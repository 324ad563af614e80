// Sending the consensus core's outgoing messages: each becomes a
// consensus_message frame on its recipient's link, preceded by the write
// payload it names unless the peer is known to hold it.
#pragma once

#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Called with the node mutex held. FrameTooLarge or OutOfMemory leave the
// messages not yet handled in the outbox.
Status outbox_dispatch(NodeRuntime& node);

}  // namespace qv
