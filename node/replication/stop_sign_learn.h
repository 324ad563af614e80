// Moving a member on that missed the stop sign of its configuration (it was
// down or reconnecting when the stop sign was decided). Every other member
// has left that configuration, so its frames are of a newer one and the
// member's own frames are of an older one: both sides would drop them, the
// member would stay in the old configuration for ever, its trim anchor
// would never arrive and trim would stop for the whole cluster.
//
// A member that sees a frame of a newer configuration asks, with a learn
// framed in its own configuration, for the slots it lacks, until it decided
// its stop sign: the sender when it voted in that configuration, else that
// configuration's other voters in turn; a member past it answers such a
// learn with its journal's commits of the range asked, up to and including
// the stop sign that ended the configuration, framed in the old
// configuration, so the lagging member decides the stop sign and completes
// the change like everyone else. A range that begins past that stop sign is
// answered with nothing: its slots belong to a later configuration, and the
// lagging member takes none past its stop sign anyway (paxos_commit_slot).
#pragma once

#include <cstdint>
#include <deque>

#include "engine/consensus/paxos_message.h"
#include "util/hash.h"

namespace qv {

struct NodeRuntime;

// Node mutex held: a consensus frame of `configuration_id`, other than the
// engine's, from `sender`, a member of this node's configuration when
// `configuration_id` is newer. Sends nothing when neither case applies; a
// failure to read the journal or queue a frame only loses this answer. The
// payloads of the writes an answer carries are noted in `answered`, when
// given (a departed member's session, which may ask for only those again).
void learn_across_configurations(NodeRuntime& node, uint32_t sender, uint64_t configuration_id,
                                 const PaxosMessage& message, std::deque<Digest>* answered = nullptr);

// Node mutex held: the stop sign starting `next_configuration_id` lies at
// `slot`. Only the newest few configurations are kept.
void note_stop_sign(NodeRuntime& node, uint64_t next_configuration_id, uint64_t slot);

}  // namespace qv
