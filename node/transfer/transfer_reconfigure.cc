/*
 * Builds the engine's voter set from its decided registry and re-initialises the Paxos core around
 * it. load_voter_set fills `e.voters`, which reconfigure_replica then checks before starting the
 * core as a voter or a learner at the given applied slot and deciding whether it campaigns. The
 * two wrappers differ only in the acceptor state they pass: a copy of the core's current state, or
 * an empty one that keeps only the trim marker.
 */
#include "node/transfer/transfer_reconfigure.h"

#include <algorithm>
#include <new>

#include "engine/engine_pump.h"

namespace qv {

namespace {

Status check_voters(const VoterSet& voters) {
    if (voters.count == 0) return fail(Error::EmptyMembership);
    auto ids = voters.members();
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids[i] == 0) return fail(Error::InvalidNodeId);
        // Each id is searched for among those before it, so for {3, 5, 3} the 3 at index 2 is
        // found at index 0 and fails.
        if (std::find(ids.begin(), ids.begin() + long(i), ids[i]) != ids.begin() + long(i)) {
            return fail(Error::DuplicateNodeId);
        }
    }
    return ok();
}

std::unique_ptr<AcceptorState> new_acceptor_state() {
    try {
        return make_acceptor_state();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

Status load_voter_set(Engine& e) {
    if (!e.registry) return fail(Error::NoDecidedRegistry);
    VoterSet voters;
    for (uint32_t id : registry_voter_ids(*e.registry)) voters.ids[voters.count++] = id;
    auto ids = voters.members();
    bool member = std::find(ids.begin(), ids.end(), e.node_id) != ids.end();
    // A voting role missing from the registry, or a non-voting role listed in it, fails before
    // `e.voters` is changed.
    if (member != e.capabilities.votes) return fail(Error::RoleMembershipMismatch);
    e.voters = voters;
    e.standalone = voters.count == 1 && e.capabilities.votes;
    return ok();
}

Status reconfigure_replica(Engine& e, const AcceptorState& state, uint64_t applied_slot) {
    QV_TRY(check_voters(e.voters));
    PaxosCore& core = *e.core;
    if (e.capabilities.votes) {
        QV_TRY(paxos_init_voter(core, e.node_id, e.configuration_id, e.voters, state, applied_slot,
                                e.ballot_priority));
    } else {
        QV_TRY(paxos_init_learner(core, e.node_id, e.configuration_id, e.voters, state, applied_slot));
    }
    // For example, a campaigning node with a local store in configuration 2 at applied slot 0 has
    // campaigning turned off.
    bool waits_for_image = e.capabilities.campaigns && e.capabilities.has_local_store && e.configuration_id > 1 &&
                           applied_slot == 0;
    paxos_set_campaign(core, e.capabilities.campaigns && !waits_for_image);
    // A group of one campaigns and pumps at once, so its election output is processed now.
    if (e.standalone && e.capabilities.campaigns) {
        QV_TRY(paxos_campaign(core, *e.output));
        QV_TRY(engine_pump(e));
    }
    return ok();
}

Status reconfigure_replica_keep_state(Engine& e, uint64_t applied_slot) {
    std::unique_ptr<AcceptorState> state = new_acceptor_state();
    if (!state) return fail(Error::OutOfMemory);
    paxos_copy_acceptor_state(*e.core, *state);
    return reconfigure_replica(e, *state, applied_slot);
}

Status reconfigure_replica_fresh(Engine& e, uint64_t applied_slot) {
    std::unique_ptr<AcceptorState> state = new_acceptor_state();
    if (!state) return fail(Error::OutOfMemory);
    state->trim_marker = e.core->trim_marker;
    return reconfigure_replica(e, *state, applied_slot);
}

}  // namespace qv
