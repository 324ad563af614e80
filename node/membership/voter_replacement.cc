/*
 * Starts a voter replacement on the leader. submit_replacement checks the engine's state and any
 * pending record, then derives the next registry. It writes the record as prepared, proposes a
 * stop sign carrying the replacement command, pumps the engine, and records the proposal.
 * propose_replacement builds the stop sign and seals the core. pending_proposal_lost tells when a
 * proposed record must be proposed again because its stop sign vanished and the history lacks the
 * operation.
 */
#include "node/membership/voter_replacement.h"

#include <algorithm>

#include "engine/engine_pump.h"
#include "engine/sql/write_path.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry_format.h"
#include "node/membership/voter_replacement_registry.h"
#include "platform/failpoint.h"

namespace qv {

Result<uint64_t> propose_replacement(PaxosCore& core, PaxosOutput& out, uint64_t next_configuration_id,
                                     std::span<const uint32_t> voter_ids, std::string_view command) {
    // One stop sign per configuration: a sealed core or a decided stop sign means one already
    // exists.
    if (core.sealed || core.decided_stop_present) return fail(Error::LogSealed);
    // The next configuration must be strictly later, e.g. a core at 5 accepts 6 but refuses 5 or
    // 4.
    if (next_configuration_id <= core.configuration_id) return fail(Error::ConfigurationIdRegression);
    if (voter_ids.empty()) return fail(Error::EmptyMembership);
    if (voter_ids.size() > kMaxStopSignVoters) return fail(Error::InvalidVoterCount);
    if (command.size() > kMaxStopSignMetadata) return fail(Error::CorruptStopSign);
    StopSign stop;
    stop.next_configuration_id = next_configuration_id;
    for (size_t i = 0; i < voter_ids.size(); i++) {
        if (voter_ids[i] == 0) return fail(Error::InvalidNodeId);
        // Searches only the ids before index i, e.g. {3,7,3} fails at index 2.
        if (std::find(voter_ids.begin(), voter_ids.begin() + i, voter_ids[i]) != voter_ids.begin() + i)
            return fail(Error::DuplicateNodeId);
        stop.voter_ids[i] = voter_ids[i];
    }
    stop.member_count = uint16_t(voter_ids.size());
    // This fits because the length was checked against kMaxStopSignMetadata above.
    std::copy(command.begin(), command.end(), stop.metadata.begin());
    stop.metadata_length = uint16_t(command.size());
    QV_ASSIGN_OR_RETURN(uint64_t slot, paxos_propose(core, make_stop_value(stop), out));
    // The core is sealed only after the proposal succeeds, so a refused proposal leaves it open.
    core.sealed = true;
    paxos_update_seal(core, out);
    return slot;
}

bool replacement_stop_sign_held(const PaxosCore& core) { return find_resumable_stop_sign(core) != nullptr; }

bool pending_proposal_lost(const Engine& engine, const PendingOperation& pending) {
    // Only a proposed record can be lost; a prepared one never reached the core.
    if (pending.phase != PendingPhase::Proposed || !engine.registry) return false;
    if (replacement_stop_sign_held(*engine.core)) return false;
    auto lookup = find_replacement_in_history(*engine.registry, pending.args);
    // A failing history lookup counts as lost, just as an absent entry does.
    return !(lookup && lookup->found);
}

namespace {

// The next configuration gathers its first quorum only from members that
// applied up to the stop sign, and the new member's image is confirmed by
// such a quorum: short of one among the voters that stay caught up, a voter
// far behind would stop every write for as long as its catch-up took. It
// catches up first, while this configuration still writes. Voters not
// heard from are not waited for: they may be down for good.
bool needs_voter_behind(const PaxosCore& core, std::span<const uint32_t> next_voters) {
    size_t ready = 0;
    bool behind = false;
    for (uint32_t id : next_voters) {
        const VoterPace pace = paxos_voter_pace(core, id);
        ready += pace == VoterPace::ready;
        behind = behind || pace == VoterPace::behind;
    }
    // With five next voters, 5/2+1 = 3 must be ready. Two ready and one behind refuses the change,
    // while two ready and the rest unheard let it go on.
    return behind && ready < next_voters.size() / 2 + 1;
}

}  // namespace

Status submit_replacement(Engine& engine, const ReplacementArgs& args) {
    if (!engine.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    if (engine.failed) return fail(Error::StorageFailed);
    if (!engine.registry) return fail(Error::NoDecidedRegistry);
    platform::Fs& fs = engine.data_dir.fs();
    const platform::Dir root = engine.data_dir.root();

    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending, read_pending_operation(fs, root));
    if (pending) {
        // A record for another operation blocks this one until it is finished or dropped.
        if (!same_replacement_args(pending->args, args)) return fail(Error::OperationConflict);
        // A proposed record whose stop sign is still held, or whose operation is already in
        // history, is refused. A lost one falls through and is proposed again.
        if (pending->phase == PendingPhase::Proposed && !pending_proposal_lost(engine, *pending))
            return fail(Error::OperationAlreadyProposed);
    }
    QV_ASSIGN_OR_RETURN(HistoryLookup lookup, find_replacement_in_history(*engine.registry, args));
    if (lookup.found) return fail(Error::OperationAlreadyComplete);

    if (engine.write_executing) return fail(Error::WriteInFlight);
    // A pending image rebuild runs here, before the leader-readiness and transaction checks.
    if (engine.needs_rebuild) QV_TRY(rebuild_image(engine));
    if (paxos_is_leader(*engine.core) && !leader_caught_up(engine)) return fail(Error::LeaderNotReady);
    if (engine.live_open) return fail(Error::TransactionOpen);
    if (engine.in_flight.active) return fail(Error::WriteInFlight);

    QV_ASSIGN_OR_RETURN(Registry next, apply_replacement_to_registry(*engine.registry, args));
    const std::vector<uint32_t> voters = registry_voter_ids(next);
    if (needs_voter_behind(*engine.core, voters)) return fail(Error::VoterCatchingUp);

    // The record is written before the proposal, so a crash after proposing still leaves a record
    // to resume from.
    QV_TRY(write_pending_operation(fs, root, args, PendingPhase::Prepared));
    platform::check_failpoint(platform::failpoint::kAfterPendingOp);

    QV_ASSIGN_OR_RETURN(std::string command, format_replacement_command(compute_registry_digest(next), args));
    QV_TRY(propose_replacement(*engine.core, *engine.output, next.configuration_id, voters, command));
    QV_TRY(engine_pump(engine));
    platform::check_failpoint(platform::failpoint::kAfterReplacementSubmission);

    // The record is marked proposed only after the pump. A repeat request with the same arguments
    // is then refused until the stop sign is lost.
    QV_TRY(write_pending_operation(fs, root, args, PendingPhase::Proposed));
    platform::check_failpoint(platform::failpoint::kAfterReplacementProposed);
    return ok();
}

}  // namespace qv
