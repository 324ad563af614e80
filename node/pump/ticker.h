// The node's clock: one tick per tick length, which reacts to stop requests
// and failures, cuts connections past their deadlines, reloads the
// revocation list, drives the consensus timers and the pumps, logs leader
// changes, probes peers for what this node lacks, and rebuilds the links
// when the decided membership changes.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/consensus/paxos_core.h"

namespace qv {

struct NodeRuntime;

// Consecutive ticks that must observe the same leader before it is logged.
inline constexpr uint8_t kLeaderStableTicks = 3;

void node_ticker_main(NodeRuntime& node);

// Node mutex held: shuts down every connection past its handshake deadline,
// or identified and past its idle deadline.
void sweep_connection_deadlines(NodeRuntime& node);

// Node mutex held: the next voter other than this node, round robin from
// `catch_up_cursor`, which moves past it; none with fewer than two voters.
std::optional<uint32_t> next_probe_voter(NodeRuntime& node);

// Whom the stall probe asks, and for the slots through which: a leader
// that has not applied every slot it inherited at its election asks the
// next voter round robin; a member behind what its leader announced asks
// that leader.
struct StallProbe {
    uint32_t peer = 0;
    uint64_t through_slot = 0;
};
std::optional<StallProbe> stall_probe_target(NodeRuntime& node);

// Node mutex held: hands the consensus core the large frames that moved
// since the last tick, from the peer sessions and to each link.
void note_frame_progress(NodeRuntime& node);

// Node mutex held: the leader this node sees, itself only while it holds
// leadership; then the leader-change log of one tick.
std::optional<uint32_t> observed_leader(const NodeRuntime& node);
void observe_leader(NodeRuntime& node);

// A joiner that has heard no leader and learned no decided slot for this
// many ticks campaigns.
inline constexpr uint32_t kJoinerPatienceTicks = 8 * kElectionTimeoutTicks;

// Node mutex held: a joiner that has applied what its leader last said was
// decided (or leads) deletes JOIN durably, stops being one and campaigns as
// its role does. Until then it campaigns only after kJoinerPatienceTicks
// without a leader or a newly decided slot.
void complete_join(NodeRuntime& node);

}  // namespace qv
