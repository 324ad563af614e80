// Initialisation, invariants and the engine-facing state adjustments.
#include <algorithm>

#include "engine/consensus/core_fatal.h"
#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_internal.h"

namespace qv {

namespace {

// Rejects more than kMaxVoters ids, a zero id, or an id repeated at an earlier index, comparing
// each id against all before it; an empty set passes here, so callers reject a count of zero
// themselves.
Status check_voter_set(const VoterSet& voters) {
    if (voters.count > kMaxVoters) return fail(Error::InvalidVoterCount);
    for (uint16_t i = 0; i < voters.count; i++) {
        if (voters.ids[i] == 0) return fail(Error::InvalidVoterSet);
        for (uint16_t j = 0; j < i; j++)
            if (voters.ids[j] == voters.ids[i]) return fail(Error::InvalidVoterSet);
    }
    return ok();
}

bool among(const VoterSet& voters, uint32_t id) {
    for (uint32_t v : voters.members())
        if (v == id) return true;
    return false;
}

// Everything both kinds of member share. Drops undecided entries at or below
// the floor: they can never be decided here again, and keeping them would
// block their window position.
void set_up(PaxosCore& core, uint32_t node_id, uint64_t configuration_id, const VoterSet& voters,
            const AcceptorState& state, uint64_t applied_slot) {
    // Proposal, election, leader and timer state start fresh; only the window, the promise and the
    // trim marker are carried over from the stored acceptor state.
    core.proposals.fill(ProposalEntry{});
    core.noop_value = PaxosValue{};
    core.collected.fill(CollectedValue{});
    core.catch_up_mark = 1;
    core.prepare_from = 0;
    core.walk_from = 0;
    core.held_stop_slot = 0;
    core.held_stop_ballot = Ballot{};
    core.held_stop_value = PaxosValue{};
    core.promise_state.fill(VoterPromiseState{});
    core.ballot = Ballot{};
    core.highest_round_seen = 0;
    core.acknowledged.fill(0);
    core.reported_decided.fill(0);
    core.voters = VoterSet{};
    core.voters.count = voters.count;
    std::copy(voters.ids.begin(), voters.ids.begin() + voters.count, core.voters.ids.begin());
    // Simple majority, the same size for promises and accepts: 5 voters give 3, 4 give 3, 1 gives
    // 1.
    core.promise_quorum = uint16_t(voters.count / 2 + 1);
    core.accept_quorum = core.promise_quorum;
    core.leader = 0;
    core.leader_known = false;
    core.leader_proven = false;
    core.node_id = node_id;
    core.election_ticks = core.heartbeat_ticks = core.retransmit_ticks = 0;
    core.silent_ticks.fill(0);
    core.noop_set = false;
    core.role = PaxosRole::follower;

    core.window = state.window;
    core.promised = state.promised;
    core.trim_marker = state.trim_marker;

    // Everything at or below the higher of the trim slot and the applied slot counts as decided:
    // trim 40 and applied 55 give a floor and decided slot of 55.
    uint64_t floor = std::max(state.trim_marker.trim_slot, applied_slot);
    uint64_t highest = 0;
    for (WindowSlot& w : core.window) {
        // Clearing comes before the highest-slot check, so a dropped entry never raises next_slot.
        if (w.slot != 0 && w.slot <= floor && !w.decided) w = WindowSlot{};
        if (w.slot != 0 && (w.accepted || w.decided)) highest = std::max(highest, w.slot);
    }
    core.memory_floor = floor;
    core.decided_slot = floor;
    // One past both the floor and the highest accepted or decided entry: floor 55 and an entry at
    // 60 give 61. Saturating keeps it from wrapping to 0, which check_scalars treats as fatal.
    core.next_slot = paxos_detail::saturating_add(std::max(floor, highest), 1);

    core.configuration_id = configuration_id;
    core.decided_stop = StopSign{};
    core.decided_stop_present = false;
    core.decided_stop_slot = 0;
    core.written_count = 0;
    // The restored window was never checked, so the first step's check walks every position.
    core.whole_window_unchecked = true;
}

void check_scalars(const PaxosCore& core) {
    // Any broken scalar invariant ends the process through paxos_fatal rather than returning a
    // status.
    if (core.node_id == 0) paxos_fatal("paxos: broken invariant: node id 0");
    bool member = paxos_voter_index(core, core.node_id) >= 0;
    if (core.voter != member) paxos_fatal("paxos: broken invariant: voter membership");
    if (!core.voter && (core.campaign_enabled || core.role != PaxosRole::follower))
        paxos_fatal("paxos: broken invariant: learner campaigns");
    if (core.voters.count < 1 || core.voters.count > kMaxVoters)
        paxos_fatal("paxos: broken invariant: voter count");
    if (core.next_slot == 0) paxos_fatal("paxos: broken invariant: next slot 0");
}

void check_position(const PaxosCore& core, uint64_t p) {
    const WindowSlot& w = core.window[p];
    // A stored slot must sit at slot % kWindowSlots, and no accepted ballot may exceed the current
    // promise.
    if (w.slot != 0 && w.slot % kWindowSlots != p) paxos_fatal("paxos: broken invariant: window position");
    if (w.slot != 0 && w.accepted && w.accepted_ballot > core.promised)
        paxos_fatal("paxos: broken invariant: accepted above promised");
}

// A partial check is only sound when nothing outside the written positions can have changed: a
// whole walk is forced on request, after set_up, or when the promise fell below the one last
// checked, since a lower promise can break the accepted-above-promised rule at untouched
// positions.
bool needs_whole_walk(const PaxosCore& core) {
    return core.walk_whole_window || core.whole_window_unchecked || core.promised < core.checked_promised;
}

}  // namespace

std::unique_ptr<PaxosCore> make_paxos_core() { return std::make_unique<PaxosCore>(); }
std::unique_ptr<AcceptorState> make_acceptor_state() { return std::make_unique<AcceptorState>(); }

int paxos_voter_index(const PaxosCore& core, uint32_t id) {
    for (uint16_t i = 0; i < core.voters.count; i++)
        if (core.voters.ids[i] == id) return i;
    return -1;
}

Status paxos_init_voter(PaxosCore& core, uint32_t node_id, uint64_t configuration_id,
                        const VoterSet& voters, const AcceptorState& state,
                        uint64_t applied_slot, uint32_t priority) {
    if (configuration_id == 0) return fail(Error::InvalidConfigurationId);
    QV_TRY(check_voter_set(voters));
    // A voter's id must be nonzero and listed in the voter set.
    if (voters.count == 0 || node_id == 0 || !among(voters, node_id)) return fail(Error::NotMember);
    set_up(core, node_id, configuration_id, voters, state, applied_slot);
    core.priority = priority;
    core.campaign_enabled = true;
    core.voter = true;
    paxos_detail::recompute_seal(core);
    return ok();
}

Status paxos_init_learner(PaxosCore& core, uint32_t node_id, uint64_t configuration_id,
                          const VoterSet& voters, const AcceptorState& state,
                          uint64_t applied_slot) {
    if (configuration_id == 0) return fail(Error::InvalidConfigurationId);
    if (node_id == 0) return fail(Error::InvalidNodeId);
    QV_TRY(check_voter_set(voters));
    if (voters.count == 0) return fail(Error::InvalidVoterCount);
    // A learner needs at least one voter to learn from and must not itself be one.
    if (among(voters, node_id)) return fail(Error::LearnerIsVoter);
    set_up(core, node_id, configuration_id, voters, state, applied_slot);
    core.priority = 0;
    core.campaign_enabled = false;
    core.voter = false;
    paxos_detail::recompute_seal(core);
    return ok();
}

void paxos_set_campaign(PaxosCore& core, bool enabled) {
    core.campaign_enabled = enabled;
    // Disabling campaigns drops a running candidacy to follower; a leader keeps its role.
    if (!enabled && core.role == PaxosRole::candidate) core.role = PaxosRole::follower;
}

void paxos_copy_acceptor_state(const PaxosCore& core, AcceptorState& out) {
    out.window = core.window;
    out.promised = core.promised;
    out.trim_marker = core.trim_marker;
}

void paxos_advance_memory_floor(PaxosCore& core, uint64_t highest_journaled_slot) {
    // The floor only rises, and never past the decided slot: floor 50, journaled 80 and decided 70
    // give 70.
    core.memory_floor =
        std::max(core.memory_floor, std::min(highest_journaled_slot, core.decided_slot));
}

Status paxos_adopt_trim_marker(PaxosCore& core, const TrimMarker& marker, PaxosOutput& out) {
    // Newness is judged by decision slot alone: an older or equal marker is ignored, and a newer
    // one that trims less than the current marker is refused.
    if (marker.decision_slot <= core.trim_marker.decision_slot) return ok();
    if (marker.trim_slot < core.trim_marker.trim_slot) return fail(Error::TrimRegression);
    core.trim_marker = marker;
    PersistRecord r;
    r.kind = JournalRecordKind::trim_marker;
    r.trim_marker = marker;
    out.append_record(r);
    return ok();
}

void paxos_check_invariants(const PaxosCore& core) {
    check_scalars(core);
    for (uint64_t p = 0; p < kWindowSlots; p++) check_position(core, p);
}

void paxos_check_step_invariants(const PaxosCore& core) {
    if (needs_whole_walk(core)) {
        paxos_check_invariants(core);
        return;
    }
    check_scalars(core);
    // Only positions written during the step are checked, besides the scalars.
    for (uint16_t i = 0; i < core.written_count; i++) check_position(core, core.written_positions[i]);
}

namespace paxos_detail {

void check_and_settle_invariants(PaxosCore& core) {
    paxos_check_step_invariants(core);
    // Resets the tracking once the check has passed, so the next step checks only what it writes,
    // and records the promise so a later fall in it triggers a whole walk.
    core.written_count = 0;
    core.whole_window_unchecked = false;
    core.checked_promised = core.promised;
}

}  // namespace paxos_detail

}  // namespace qv
