// Starting a voter replacement on the leader: the pending record written
// durably, the next registry derived, and the stop sign that ends the
// current configuration proposed with the replacement command as its
// metadata. Each member then completes the change when the stop sign is
// applied (node pump).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/consensus/paxos_core.h"
#include "engine/engine.h"
#include "engine/store/pending_operation_format.h"
#include "util/result.h"

namespace qv {

// The slot of a stop sign for `next_configuration_id` naming `voter_ids`,
// with `command` as its metadata. LogSealed when the core is sealed or holds
// a decided stop sign, ConfigurationIdRegression, EmptyMembership,
// InvalidNodeId, DuplicateNodeId, or paxos_propose's error. The core is
// sealed at once, so nothing else is proposed behind the stop sign.
Result<uint64_t> propose_replacement(PaxosCore& core, PaxosOutput& out, uint64_t next_configuration_id,
                                     std::span<const uint32_t> voter_ids, std::string_view command);

// Whether the core still carries a stop sign that ends its configuration
// (proposed, accepted or decided). A replacement recorded as proposed
// without one lost its stop sign with a change of leader.
bool replacement_stop_sign_held(const PaxosCore& core);

// Whether a pending record recorded as proposed is to be submitted again:
// its stop sign is gone and the history does not hold the operation.
bool pending_proposal_lost(const Engine& engine, const PendingOperation& pending);

// On the leader, node mutex held (and, for a client's request, the write
// gate, so that no client write is in flight): PENDING-OP (prepared), the
// stop sign, then PENDING-OP (proposed), with a failpoint after each.
// RoleCannotWrite, StorageFailed, NoDecidedRegistry, the pending record's
// error, OperationConflict, OperationAlreadyProposed,
// OperationAlreadyComplete, the history checks' errors, LeaderNotReady,
// TransactionOpen, WriteInFlight (a write whose writer gave up on it before
// its slot was applied), VoterCatchingUp (the voters that stay caught up
// make no quorum of the next configuration without one that trails the
// leader by more than kChangeCatchUpSlots), the proposal's or the pump's
// error. After PENDING-OP was written, an error leaves it prepared, so a
// repeated request goes on.
Status submit_replacement(Engine& engine, const ReplacementArgs& args);

}  // namespace qv
