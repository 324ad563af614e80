// The leader's side outside message answers: accepting and proposing values,
// retransmission, timers, the seal, catching a voter up on connect, and the
// payloads the core's memory names.
#include <algorithm>

#include "engine/consensus/core_fatal.h"
#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_internal.h"

namespace qv {

using namespace paxos_detail;

namespace {

void send_accept(PaxosCore& core, uint32_t to, uint64_t slot, const PaxosValue& value,
                 PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::accept;
    m.from = core.node_id;
    m.to = to;
    m.value = value;
    m.ballot = core.ballot;
    m.slot = slot;
    out.append_message(m);
}

void send_heartbeats(PaxosCore& core, PaxosOutput& out) {
    for (uint32_t v : core.voters.members()) {
        if (v == core.node_id) continue;
        PaxosMessage m;
        m.kind = MessageKind::heartbeat;
        m.from = core.node_id;
        m.to = v;
        m.ballot = core.ballot;
        m.decided_slot = core.decided_slot;
        out.append_message(m);
    }
}

bool compute_sealed(PaxosCore& core) {
    if (core.decided_stop_present) return true;
    if (!core.stop_values_held) return false;
    bool held = false;
    for (const WindowSlot& w : core.window) {
        if (w.slot == 0) continue;
        const bool decided_stop = w.decided && w.decided_value.is_stop();
        if (!decided_stop && !(w.accepted && w.accepted_value.is_stop())) continue;
        held = true;
        // A stop sign decided ahead of the slots before it is recorded only
        // once they are decided too, but nothing may be proposed after it
        // meanwhile: a value decided behind it would be applied past the
        // end of the configuration.
        if (decided_stop && ends_configuration(core, w.decided_value)) return true;
        if (!w.decided && ends_configuration(core, w.accepted_value)) return true;
    }
    for (const ProposalEntry& p : core.proposals) {
        if (!p.present || p.slot == 0 || !p.value.is_stop()) continue;
        held = true;
        if (!decided_in_window(core, p.slot) && ends_configuration(core, p.value)) return true;
    }
    core.stop_values_held = held;
    return false;
}

// Cut off from a quorum, a leader can decide nothing and may already have
// been replaced: it stops leading and campaigns like any follower after an
// election timeout without a leader.
void step_down(PaxosCore& core) {
    core.role = PaxosRole::follower;
    core.leader = 0;
    core.leader_known = false;
    core.leader_proven = false;
    core.election_ticks = 0;
}

void tick_voter(PaxosCore& core, PaxosOutput& out, Status& status) {
    auto bump = [](uint32_t& c) {
        if (c != UINT32_MAX) c++;
    };
    bump(core.election_ticks);
    bump(core.heartbeat_ticks);
    bump(core.retransmit_ticks);
    for (uint16_t i = 0; i < core.voters.count; i++) bump(core.silent_ticks[i]);
    switch (core.role) {
        case PaxosRole::follower:
            if (core.election_ticks >= kElectionTimeoutTicks && core.campaign_enabled)
                status = paxos_start_election(core, make_noop_value(), out);
            break;
        case PaxosRole::candidate:
            if (core.election_ticks < kElectionTimeoutTicks)
                status = paxos_complete_election(core, out);
            else if (core.campaign_enabled)
                status = paxos_start_election(core, make_noop_value(), out);
            break;
        case PaxosRole::leader:
            if (!paxos_quorum_heard(core)) {
                step_down(core);
                break;
            }
            if (core.heartbeat_ticks >= kHeartbeatTicks) {
                core.heartbeat_ticks = 0;
                send_heartbeats(core, out);
            }
            if (core.retransmit_ticks >= kRetransmitTicks) {
                core.retransmit_ticks = 0;
                for (uint32_t v : core.voters.members())
                    if (v != core.node_id) paxos_leader_retransmit(core, v, out);
            }
            break;
    }
}

}  // namespace

namespace paxos_detail {

void recompute_seal(PaxosCore& core) {
    core.stop_values_held = true;  // the scan below settles it
    for (const WindowSlot& w : core.window)
        if (w.slot != 0 && w.decided) note_decided_stop(core, w.slot, w.decided_value);
    core.sealed = compute_sealed(core);
}

Status accept_step(PaxosCore& core, uint64_t s, const PaxosValue& value, PaxosOutput& out) {
    if (s == 0) paxos_fatal("paxos: broken invariant: accept at slot 0");
    ProposalEntry& p = proposal_at(core, s);
    if (p.slot == s && p.present) {
        if (!paxos_value_equal(p.value, value)) return fail(Error::ConflictingValue);
    }
    p = ProposalEntry{};
    p.slot = s;
    p.value = value;
    p.present = true;
    if (value.is_stop()) core.stop_values_held = true;
    if (core.ballot < core.promised) paxos_fatal("paxos: broken invariant: leader ballot below promised");
    core.promised = core.ballot;
    if (!position_free_for(core, s)) return fail(Error::WindowOverrun);
    WindowSlot& w = claim_position(core, s);
    w.accepted_value = value;
    w.accepted_ballot = core.ballot;
    w.accepted = true;
    PersistRecord r;
    r.kind = JournalRecordKind::accept;
    r.value = value;
    r.ballot = core.ballot;
    r.slot = s;
    out.append_record(r);
    int self = paxos_voter_index(core, core.node_id);
    p.acceptors = uint16_t(1u << self);
    if (core.accept_quorum == 1) QV_TRY(paxos_commit_slot(core, s, value, out));
    for (uint32_t v : core.voters.members())
        if (v != core.node_id) send_accept(core, v, s, value, out);
    return ok();
}

}  // namespace paxos_detail

Result<uint64_t> paxos_propose(PaxosCore& core, const PaxosValue& value, PaxosOutput& out) {
    begin_step(core, out);
    if (!core.voter) return fail(Error::NotVoter);
    if (core.role != PaxosRole::leader) return fail(Error::NotLeader);
    if (core.sealed) return fail(Error::LogSealed);
    if (core.decided_slot + 1 < core.catch_up_mark) return fail(Error::LeaderCatchingUp);
    // A write names the last write below it as its base: with a slot below
    // it undecided, a later leader could decide another write there, which
    // every member would then find missing from the write's chain.
    if (value.is_command(CommandKind::write) && core.decided_slot + 1 < core.next_slot)
        return fail(Error::UndecidedBelow);
    if (core.next_slot == UINT64_MAX) return fail(Error::GlobalSlotExhausted);
    if (core.next_slot - core.memory_floor > kWindowSlots) return fail(Error::WindowFull);
    // Checked before the slot is taken: a refused proposal must leave neither
    // a hole in the log nor a stored value that retransmission could still
    // get decided behind the caller's back.
    if (!position_free_for(core, core.next_slot)) return fail(Error::WindowOverrun);
    const uint64_t s = core.next_slot++;
    QV_TRY(accept_step(core, s, value, out));
    end_step(core, out);
    return s;
}

void paxos_frame_arriving(PaxosCore& core, uint32_t from) {
    if (core.role == PaxosRole::follower && core.leader_known && core.leader_proven && core.leader == from &&
        from != core.node_id)
        core.election_ticks = 0;
}

void paxos_frame_departing(PaxosCore& core, uint32_t to) {
    const int index = paxos_voter_index(core, to);
    if (core.role == PaxosRole::leader && index >= 0 && to != core.node_id) core.silent_ticks[size_t(index)] = 0;
}

bool paxos_quorum_heard(const PaxosCore& core) {
    uint16_t heard = 0;
    for (uint16_t i = 0; i < core.voters.count; i++)
        if (core.voters.ids[i] == core.node_id || core.silent_ticks[i] < kElectionTimeoutTicks) heard++;
    return heard >= core.accept_quorum;
}

VoterPace paxos_voter_pace(const PaxosCore& core, uint32_t id) {
    const int index = paxos_voter_index(core, id);
    if (core.role != PaxosRole::leader || index < 0) return VoterPace::unheard;
    if (id == core.node_id) return VoterPace::ready;
    if (core.silent_ticks[size_t(index)] >= kElectionTimeoutTicks) return VoterPace::unheard;
    return core.reported_decided[size_t(index)] + kChangeCatchUpSlots < core.decided_slot ? VoterPace::behind
                                                                                           : VoterPace::ready;
}

bool paxos_retired_by_stop_sign(const PaxosCore& core) {
    if (!core.voter || !core.decided_stop_present) return false;
    const StopSign& stop = core.decided_stop;
    const size_t count = std::min<size_t>(stop.member_count, stop.voter_ids.size());
    return std::find(stop.voter_ids.begin(), stop.voter_ids.begin() + count, core.node_id) ==
           stop.voter_ids.begin() + count;
}

void paxos_named_payloads(const PaxosCore& core, const std::function<void(const Digest&)>& visit) {
    // At or below the floor a slot is decided and its commit journaled.
    auto named = [&](uint64_t slot, bool present, const PaxosValue& value) {
        if (slot > core.memory_floor && present && value.is_command(CommandKind::write))
            visit(value.command.write.payload_digest);
    };
    for (const WindowSlot& w : core.window) {
        named(w.slot, w.accepted, w.accepted_value);
        named(w.slot, w.decided, w.decided_value);
    }
    for (const ProposalEntry& p : core.proposals) named(p.slot, p.present, p.value);
    for (const CollectedValue& c : core.collected) named(c.slot, c.present, c.value);
}

void paxos_update_seal(PaxosCore& core, const PaxosOutput& out) {
    for (const DecidedEntry& d : out.decided()) note_decided_stop(core, d.slot, d.value);
    core.sealed = compute_sealed(core);
    // Retired by the stop sign just decided: whatever it was leading or
    // campaigning for ends here, so no later step proposes or elects in it.
    if (core.role != PaxosRole::follower && paxos_retired_by_stop_sign(core)) {
        core.role = PaxosRole::follower;
        if (core.leader == core.node_id) core.leader_known = false;
    }
}

// From the lowest slot the voter has not acknowledged, in slot order: that
// is the slot its log waits for. A walk from anywhere else, with proposals
// going on, could keep sending slots above it while it waits. The lowest
// slot this leader has not decided comes first when it is lower: a voter's
// learns ask for ranges ahead of slots it still lacks, and an undecided slot
// needs that voter's accept whatever it asked for. A voter further behind
// than the window learns the slots below it; it is still sent the window's,
// whose accepts a quorum may need.
void paxos_leader_retransmit(PaxosCore& core, uint32_t voter_id, PaxosOutput& out) {
    int index = paxos_voter_index(core, voter_id);
    if (index < 0) return;
    const uint64_t window_start = core.next_slot > kWindowSlots ? core.next_slot - kWindowSlots : 1;
    const uint64_t below = std::min(core.acknowledged[size_t(index)], core.decided_slot);
    const uint64_t first = std::max(saturating_add(below, 1), window_start);
    const uint16_t bit = uint16_t(1u << index);
    uint32_t sent = 0;
    const uint64_t last = std::min(core.next_slot - 1, known_configuration_end(core));
    for (uint64_t s = first; s <= last && sent < kRetransmitBatch; s++) {
        const WindowSlot& w = core.window[s % kWindowSlots];
        if (w.slot != s) continue;
        if (w.decided) {
            send_commit(core, voter_id, s, w.decided_value, out);
            sent++;
            continue;
        }
        const ProposalEntry& p = core.proposals[s % kWindowSlots];
        if (p.slot == s && p.present && !(p.acceptors & bit)) {
            send_accept(core, voter_id, s, p.value, out);
            sent++;
        }
    }
}

Status paxos_tick(PaxosCore& core, PaxosOutput& out) {
    begin_step(core, out);
    if (core.voter && !paxos_retired_by_stop_sign(core)) {
        Status status = ok();
        tick_voter(core, out, status);
        QV_TRY(status);
    }
    end_step(core, out);
    return ok();
}

Status paxos_sync_voter_on_connect(PaxosCore& core, uint32_t peer, PaxosOutput& out) {
    begin_step(core, out);
    if (paxos_voter_index(core, peer) < 0) return fail(Error::NotMember);
    if (peer == core.node_id) return fail(Error::InvalidPeer);
    if (core.role == PaxosRole::leader)
        paxos_leader_retransmit(core, peer, out);
    else if (core.role == PaxosRole::follower && core.leader_known && core.leader == peer)
        send_learn(core, peer, core.decided_slot + 1, kSlotsPerRange, out);
    end_step(core, out);
    return ok();
}

}  // namespace qv
