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

// A stop sign ending the configuration, collected at slot s under ballot
// bs (the highest reported there), settles what the new leader proposes at
// s and after it. Every leader keeps this invariant, whose proof goes by
// induction over ballots: when it proposes a stop sign at s under ballot b,
// no value past s was chosen under a ballot below b, and it proposes
// nothing past s itself.
//
// - A value past s collected under a ballot above bs: the stop sign was
//   never chosen. Had it been, under some ballot up to bs, the leader of
//   that higher ballot would have had it reported by its quorum and, by the
//   rule, proposed it again and nothing past it; or it passed over it only
//   because a value past s outranked it again, and that value's own leader
//   is then the same case one ballot down. The leader proposes the no-op at
//   s, as for any slot no value of which can have been chosen, and goes on
//   past it.
// - Every value past s collected under a ballot up to bs: none of them was
//   chosen in this configuration. One chosen under ballot bj was reported
//   to the leader of bs by its quorum with a ballot of at least bj; that
//   leader proposed the stop sign either fresh, past every slot it knew, or
//   again after collecting it under some ballot b' with nothing past s
//   above b' (so bj <= b'), where the invariant of b' rules out bj < b',
//   and bj = b' would be a leader proposing past its own stop sign. The
//   leader proposes the stop sign at s and nothing past it: the values past
//   s are the next configuration's to decide.
// - A value past s reported decided outranks the stop sign only by the
//   ballot some voter reported it accepted under. With the invariant kept,
//   a chosen value past s is also reported by its quorum under its ballot
//   above bs, which settles s as the first case; a decided report alone
//   comes from a journal written before the invariant was kept, where a
//   leader decided both, and proposing the no-op at s could then undo a
//   stop sign already chosen, which members would apply differently. The
//   stop sign is proposed and the value past it is left to the next
//   configuration, as every member treats a commit of a configuration past
//   its end.
// - A stop sign reported decided, in this core's window or by a promise,
//   ends the walk: it is sent on, and nothing past it.
//
// Until the last range has come, a value past s that outranks the stop sign
// may still be reported, and once proposed the stop sign may be chosen: the
// walk holds s (and everything after it) across the ranges.
struct Walk {
    bool ended = false;  // a stop sign ending the configuration closed the walk
};

bool outranked_past(const PaxosCore& core, uint64_t slot, const Ballot& b) {
    for (const CollectedValue& c : core.collected)
        if (c.present && c.slot > slot && c.ballot > b) return true;
    return false;
}

// The value collected for slot j, the held stop sign's included (a later
// range may have taken its position in the collected values).
CollectedValue collected_at(const PaxosCore& core, uint64_t j) {
    if (core.held_stop_slot == j) return {core.held_stop_value, core.held_stop_ballot, true, j, false};
    const CollectedValue& c = core.collected[j % kWindowSlots];
    return c.slot == j && c.present ? c : CollectedValue{};
}

Status walk_slots(PaxosCore& core, uint64_t start, uint64_t end, bool more, Walk& walk, PaxosOutput& out) {
    const uint64_t configuration_end = known_configuration_end(core);
    uint64_t j = start;
    for (bool go = start <= end; go; go = j++ != end) {
        if (j > configuration_end) {
            walk.ended = true;
            return ok();
        }
        if (decided_in_window(core, j)) {
            const PaxosValue value = core.window[j % kWindowSlots].decided_value;
            send_commit_to_others(core, j, value, out);
            if (ends_configuration(core, value)) {
                walk.ended = true;
                return ok();
            }
            continue;
        }
        const CollectedValue c = collected_at(core, j);
        if (c.present && c.decided) {
            // A peer already holds it as decided.
            QV_TRY(paxos_commit_slot(core, j, c.value, out));
            send_commit_to_others(core, j, c.value, out);
            if (ends_configuration(core, c.value)) {
                walk.ended = true;
                return ok();
            }
            continue;
        }
        if (c.present && ends_configuration(core, c.value)) {
            const bool outranked = outranked_past(core, j, c.ballot);
            if (!outranked && more) {
                core.held_stop_slot = j;
                core.held_stop_ballot = c.ballot;
                core.held_stop_value = c.value;
                core.walk_from = j;
                return ok();
            }
            core.held_stop_slot = 0;
            const PaxosValue value = outranked ? core.noop_value : c.value;
            QV_TRY(accept_step(core, j, value, out));
            if (!outranked) {
                walk.ended = true;
                return ok();
            }
            continue;
        }
        const PaxosValue value = c.present ? c.value : core.noop_value;
        QV_TRY(accept_step(core, j, value, out));
    }
    core.walk_from = std::max(core.walk_from, saturating_add(end, 1));
    return ok();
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
    core.walk_from = core.prepare_from;
    core.held_stop_slot = 0;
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
    const uint64_t horizon_slot = std::max(h.trim_slot, h.decided);
    // A slot some voter decided settles any stop sign held below it.
    if (core.held_stop_slot != 0 && core.held_stop_slot <= horizon_slot) core.held_stop_slot = 0;
    const uint64_t range_last = saturating_add(core.prepare_from, kSlotsPerRange - 1);
    const uint64_t start = std::max(saturating_add(horizon_slot, 1), core.walk_from);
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
    // Behind the decided horizon, the candidate cannot tell whether a stop
    // sign ending the configuration lies below it: whatever it proposed
    // past it could be decided beyond that end. It learns up to the horizon
    // first; a later attempt goes on.
    if (behind && start <= end) {
        send_learn(core, h.furthest_voter, core.decided_slot + 1, kSlotsPerRange, out);
        return ok();
    }

    Walk walk;
    QV_TRY(walk_slots(core, start, end, more, walk, out));

    if (behind && h.decided > core.decided_slot)
        send_learn(core, h.furthest_voter, core.decided_slot + 1, kSlotsPerRange, out);
    if (!walk.ended) {
        // Held, the stop sign's fate waits for the later ranges; nothing
        // past it is proposed meanwhile, so the window does not stop them.
        if (cut && core.held_stop_slot == 0) return ok();
        if (more) {
            core.prepare_from = saturating_add(core.prepare_from, kSlotsPerRange);
            clear_ranges(core);
            prepare_everyone(core, out);
            return ok();
        }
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
