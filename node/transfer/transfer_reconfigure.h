// Re-initialising the consensus core after the engine's state or membership
// changed underneath it: a state install (same acceptor state, new applied
// slot) or a fetched registry (new voters, fresh acceptor state).
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// The decided registry's voters become the engine's; RoleMembershipMismatch
// when this node is among them exactly when its role does not vote.
// NoDecidedRegistry without a registry.
Status load_voter_set(Engine& engine);

// The core for the engine's voters at `applied_slot` from `state`: a voter
// or a learner as the role says; campaigning only when the role campaigns
// and the node does not wait for an image; a group of one elects itself at
// once.
Status reconfigure_replica(Engine& engine, const AcceptorState& state, uint64_t applied_slot);

// With a copy of the core's own acceptor state: after a state install.
Status reconfigure_replica_keep_state(Engine& engine, uint64_t applied_slot);

// With an empty acceptor state that keeps only the trim marker: after a
// registry install.
Status reconfigure_replica_fresh(Engine& engine, uint64_t applied_slot);

}  // namespace qv
