#include "engine/maintenance/trim_decision.h"

#include "engine/engine_pump.h"

namespace qv {

namespace {

// A stop sign decided, held as accepted or proposed, or sealing the core:
// the configuration is ending and its log takes nothing more.
bool stop_sign_held_or_awaited(const PaxosCore& core) {
    return core.sealed || core.decided_stop_present || core.stop_values_held;
}

}  // namespace

Status propose_trim_decision(Engine& e, uint64_t trim_slot, const Digest& anchor_digest) {
    if (e.failed) return fail(Error::StorageFailed);
    PaxosCore& core = *e.core;
    // The anchor digest names applied history only: a decision above an
    // unapplied slot could not be checked by anyone.
    if (e.applied.applied_slot + 1 < core.next_slot || e.trim.trim_slot >= trim_slot) return ok();
    if (stop_sign_held_or_awaited(core)) return fail(Error::LogSealed);

    Command command;
    command.kind = CommandKind::trim;
    command.trim.trim_slot = trim_slot;
    command.trim.configuration_id = e.configuration_id;
    command.trim.anchor_digest = anchor_digest;
    command.trim.policy = 0;
    auto slot = paxos_propose(core, make_command_value(command), *e.output);
    if (!slot) return fail(slot.error());
    return engine_pump(e);
}

}  // namespace qv
