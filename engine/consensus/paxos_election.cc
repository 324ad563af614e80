// Starting and completing an election, with the recovery of values from a
// quorum of promises.
#include <algorithm>

#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_internal.h"

namespace qv {

using namespace paxos_detail;

namespace paxos_detail {

void send_prepare(PaxosCore& core, uint32_t to, PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::prepare;
    m.from = core.node_id;
    m.to = to;
    m.ballot = core.ballot;
    m.from_slot = core.prepare_from;
    out.append_message(m);
}

}  // namespace paxos_detail

namespace {

void clear_ranges(PaxosCore& core) {
    for (VoterPromiseState& ps : core.promise_state) {
        ps.range_from = ps.range_to = 0;
        ps.range_count = ps.counted = 0;
        ps.range_received = ps.more = false;
        ps.counted_positions.reset();
    }
}

void prepare_everyone(PaxosCore& core, PaxosOutput& out) {
    // The prepare to self comes back through the engine pump.
    for (uint32_t v : core.voters.members()) send_prepare(core, v, out);
}

struct Horizon {
    uint64_t trim_slot;
    uint64_t decided;
    uint32_t furthest_voter;  // first voter, in voter order, that reported `decided`
};

Horizon horizon(const PaxosCore& core) {
    Horizon h{core.trim_marker.trim_slot, core.decided_slot, 0};
    for (uint16_t i = 0; i < core.voters.count; i++) {
        h.trim_slot = std::max(h.trim_slot, core.promise_state[i].trim_marker.trim_slot);
        h.decided = std::max(h.decided, core.promise_state[i].decided_slot);
    }
    for (uint16_t i = 0; i < core.voters.count; i++) {
        if (core.promise_state[i].decided_slot == h.decided) {
            h.furthest_voter = core.voters.ids[i];
            break;
        }
    }
    return h;
}

uint64_t highest_window_slot(const PaxosCore& core) {
    uint64_t h = 0;
    for (const WindowSlot& w : core.window)
        if (w.slot != 0 && (w.accepted || w.decided)) h = std::max(h, w.slot);
    return h;
}

}  // namespace

Status paxos_start_election(PaxosCore& core, const PaxosValue& noop, PaxosOutput& out) {
    uint64_t round = std::max({core.ballot.round, core.promised.round, core.highest_round_seen});
    if (round == UINT64_MAX) return fail(Error::BallotExhausted);
    core.ballot = Ballot{round + 1, core.priority, core.node_id};
    core.role = PaxosRole::candidate;
    core.reelecting = false;
    core.leader = 0;
    core.leader_known = false;
    core.leader_proven = false;
    core.noop_value = noop;
    core.noop_set = true;
    core.election_ticks = 0;
    core.collected.fill(CollectedValue{});
    core.proposals.fill(ProposalEntry{});
    for (VoterPromiseState& ps : core.promise_state) ps = VoterPromiseState{};
    core.prepare_from = core.decided_slot + 1;
    prepare_everyone(core, out);
    return ok();
}

Status paxos_campaign(PaxosCore& core, PaxosOutput& out) {
    begin_step(core, out);
    if (!core.voter) return fail(Error::NotVoter);
    if (!core.campaign_enabled) return fail(Error::CampaignDisabled);
    QV_TRY(paxos_start_election(core, make_noop_value(), out));
    end_step(core, out);
    return ok();
}

Status paxos_complete_election(PaxosCore& core, PaxosOutput& out) {
    uint16_t complete = 0;
    bool more = false;
    for (uint16_t i = 0; i < core.voters.count; i++) {
        const VoterPromiseState& ps = core.promise_state[i];
        if (ps.range_received && ps.counted >= ps.range_count) {
            complete++;
            more = more || ps.more;
        }
    }
    if (complete < core.promise_quorum) return ok();
    if (!core.noop_set) return fail(Error::MissingNoop);

    const Horizon h = horizon(core);
    const bool behind = h.decided > core.decided_slot;
    const uint64_t range_last = saturating_add(core.prepare_from, kSlotsPerRange - 1);
    const uint64_t start = std::max(saturating_add(std::max(h.trim_slot, h.decided), 1),
                                    core.prepare_from);
    uint64_t end = range_last;
    if (!more) {
        uint64_t known = std::max({highest_window_slot(core), h.trim_slot, h.decided});
        for (const CollectedValue& c : core.collected)
            if (c.present) known = std::max(known, c.slot);
        end = std::min(end, known);
    }
    const uint64_t window_limit = saturating_add(core.memory_floor, kWindowSlots);
    const bool cut = end > window_limit;
    end = std::min(end, window_limit);

    for (uint64_t j = start; j <= end; j++) {
        if (decided_in_window(core, j)) {
            send_commit_to_others(core, j, window_at(core, j).decided_value, out);
            continue;
        }
        const CollectedValue& c = core.collected[j % kWindowSlots];
        if (c.slot == j && c.present) {
            const PaxosValue value = c.value;
            if (c.ballot.is_zero()) {
                // A peer already holds it as decided.
                QV_TRY(paxos_commit_slot(core, j, value, out));
                send_commit_to_others(core, j, value, out);
            } else {
                QV_TRY(accept_step(core, j, value, out));
            }
        } else {
            const PaxosValue noop = core.noop_value;
            QV_TRY(accept_step(core, j, noop, out));
        }
        if (j == end) break;  // end may be the largest slot number
    }

    if (behind && h.decided > core.decided_slot)
        send_learn(core, h.furthest_voter, core.decided_slot + 1, kSlotsPerRange, out);
    if (cut) return ok();
    if (more) {
        core.prepare_from = saturating_add(core.prepare_from, kSlotsPerRange);
        clear_ranges(core);
        prepare_everyone(core, out);
        return ok();
    }

    core.role = PaxosRole::leader;
    core.leader = core.node_id;
    core.leader_known = true;
    const Horizon now = horizon(core);
    uint64_t held = 0;
    for (const WindowSlot& w : core.window) held = std::max(held, w.slot);
    core.next_slot = std::max(core.next_slot,
                              saturating_add(std::max({now.trim_slot, now.decided, held}), 1));
    core.catch_up_mark = core.next_slot;
    emit_decided_run(core, out);
    return ok();
}

}  // namespace qv
