// The consensus frames of a peer session: one consensus message (kind 2),
// and the leader's stream to a learner (slot_stream 19, commit_notice 20).
#pragma once

#include <cstdint>
#include <span>

#include "node/replication/peer_session.h"
#include "transport/frame_format.h"

namespace qv {

// Nothing a message carries counts before its sender is known to be a
// member of the configuration the frame names: a frame of this node's
// configuration from any other sender ends the session; one of an older
// configuration only has a learn answered, by a member that voted in it
// (node/replication/stop_sign_learn.h); one of a newer configuration, from
// a member of this node's, asks it for what this node missed. A message
// that names a payload this node lacks is parked and the payload asked
// for, unless the session's writer (`session`, when given) is storing it.
// A message the core refuses for what it says ends the session; any other
// failure of the step is fatal for the node.
FrameOutcome handle_consensus_frame(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                    PeerSession* session = nullptr);

// Kinds 19 and 20, on a learner only: a voter, or a sender that does not
// vote, ends the session.
FrameOutcome handle_slot_stream(NodeRuntime& node, uint32_t sender, FrameKind kind,
                                std::span<const uint8_t> payload);

}  // namespace qv
