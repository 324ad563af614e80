// Answers to received consensus messages, and the commit of one slot.
#include <algorithm>
#include <bit>

#include "engine/consensus/core_fatal.h"
#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_internal.h"

namespace qv {

using namespace paxos_detail;

namespace paxos_detail {

uint64_t known_configuration_end(const PaxosCore& core) {
    uint64_t end = core.decided_stop_present ? core.decided_stop_slot : UINT64_MAX;
    // Set whenever a stop sign is stored, unlike `sealed`, which only the
    // end of a step brings up to date.
    if (!core.stop_values_held) return end;
    for (const WindowSlot& w : core.window)
        if (w.slot != 0 && w.slot < end && w.decided && ends_configuration(core, w.decided_value)) end = w.slot;
    return end;
}

void emit_decided_run(PaxosCore& core, PaxosOutput& out) {
    while (!configuration_ended(core) && decided_in_window(core, core.decided_slot + 1)) {
        core.decided_slot++;
        const PaxosValue& value = window_at(core, core.decided_slot).decided_value;
        out.append_decided(value, core.decided_slot);
        note_decided_stop(core, core.decided_slot, value);
    }
}

void begin_step(PaxosCore& core, PaxosOutput& out) {
    check_and_settle_invariants(core);
    out.reset();
}

void end_step(PaxosCore& core, PaxosOutput& out) {
    check_and_settle_invariants(core);
    paxos_update_seal(core, out);
}

bool follower_lease_runs(const PaxosCore& core) {
    return core.role == PaxosRole::follower && core.leader_known && core.leader_proven &&
           core.election_ticks < kLeaseTicks;
}

void leader_contact(PaxosCore& core, uint32_t leader, bool proven) {
    core.leader = leader;
    core.leader_known = true;
    core.leader_proven = proven;
    core.election_ticks = 0;
}

bool holds_lease(const PaxosCore& core, uint32_t sender) {
    // A voter retired by a stop sign runs no timers: a lease would never end.
    if (paxos_retired_by_stop_sign(core)) return false;
    switch (core.role) {
        case PaxosRole::leader: return paxos_quorum_heard(core);
        case PaxosRole::candidate:
            return core.reelecting && sender != core.node_id && paxos_quorum_heard(core);
        case PaxosRole::follower:
            // The leader itself campaigning again (deposed by a higher
            // ballot, or back from a cut) is let through.
            return follower_lease_runs(core) && core.leader != sender;
    }
    return false;
}

void observe_ballot(PaxosCore& core, const Ballot& b) {
    core.highest_round_seen = std::max(core.highest_round_seen, b.round);
    if (core.ballot != b) core.role = PaxosRole::follower;
}

void send_commit(PaxosCore& core, uint32_t to, uint64_t slot, const PaxosValue& value,
                 PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::commit;
    m.from = core.node_id;
    m.to = to;
    m.value = value;
    m.slot = slot;
    out.append_message(m);
}

void send_commit_to_others(PaxosCore& core, uint64_t slot, const PaxosValue& value,
                           PaxosOutput& out) {
    for (uint32_t v : core.voters.members())
        if (v != core.node_id) send_commit(core, v, slot, value, out);
}

void send_learn(PaxosCore& core, uint32_t to, uint64_t from_slot, uint32_t count,
                PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::learn;
    m.from = core.node_id;
    m.to = to;
    m.from_slot = from_slot;
    m.count = count;
    out.append_message(m);
}

void send_nack(PaxosCore& core, uint32_t to, const Ballot& refused, PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::nack;
    m.from = core.node_id;
    m.to = to;
    m.ballot = refused;
    m.promised_ballot = core.promised;
    m.decided_slot = core.decided_slot;
    out.append_message(m);
}

}  // namespace paxos_detail

namespace {

bool past_stop_sign(const PaxosCore& core, uint64_t s) { return s > known_configuration_end(core); }

void send_accepted(PaxosCore& core, uint32_t to, const Ballot& b, uint64_t slot, PaxosOutput& out) {
    PaxosMessage m;
    m.kind = MessageKind::accepted;
    m.from = core.node_id;
    m.to = to;
    m.ballot = b;
    m.slot = slot;
    m.decided_slot = core.decided_slot;
    out.append_message(m);
}

Status on_prepare(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    const Ballot& b = msg.ballot;
    if (b < core.promised) {
        send_nack(core, msg.from, b, out);
        return ok();
    }
    if (msg.from_slot == 0) return fail(Error::InvalidSlot);
    if (b != core.promised) {
        if (holds_lease(core, msg.from)) return ok();
        core.promised = b;
        PersistRecord r;
        r.kind = JournalRecordKind::promise;
        r.ballot = b;
        out.append_record(r);
    }
    // The leader this follower holds a lease running its election again
    // keeps that lease, and its other followers keep theirs, so a member
    // back from a cut cannot slip its own candidacy in meanwhile. Nothing is
    // renewed: only the leader's accepts and heartbeats do that.
    if (!(follower_lease_runs(core) && core.leader == msg.from)) leader_contact(core, msg.from, false);
    observe_ballot(core, b);

    const uint64_t from = msg.from_slot;
    const uint64_t to = saturating_add(from, kSlotsPerRange - 1);
    uint32_t count = 0;
    bool more = false;
    // Nothing past the end of the configuration is reported: a commit of it
    // that a peer sent before this member knew the end is no value of this
    // configuration.
    const uint64_t end = known_configuration_end(core);
    // Position order, not slot order: the answer may wrap the window.
    for (const WindowSlot& w : core.window) {
        if (w.slot < from || w.slot <= core.trim_marker.trim_slot || w.slot > end) continue;
        if (w.slot > to) {
            more = true;
            continue;
        }
        PaxosMessage p;
        p.kind = MessageKind::promise;
        p.from = core.node_id;
        p.to = msg.from;
        p.ballot = b;
        p.slot = w.slot;
        if (w.accepted) {
            p.value = w.accepted_value;
            p.accepted_ballot = w.accepted_ballot;
        } else if (w.decided) {
            p.value = w.decided_value;  // zero accepted ballot: already decided
        } else {
            continue;
        }
        out.append_message(p);
        count++;
    }
    PaxosMessage range;
    range.kind = MessageKind::promise_range;
    range.from = core.node_id;
    range.to = msg.from;
    range.ballot = b;
    range.trim_marker = core.trim_marker;
    range.decided_slot = core.decided_slot;
    range.from_slot = from;
    range.to_slot = to;
    range.count = count;
    range.more = more;
    out.append_message(range);
    return ok();
}

bool taking_promises(const PaxosCore& core, const Ballot& b) {
    return core.role == PaxosRole::candidate && core.ballot == b;
}

Status on_promise(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    if (!taking_promises(core, msg.ballot)) return ok();
    const uint64_t from = core.prepare_from;
    if (msg.slot < from || msg.slot > saturating_add(from, kSlotsPerRange - 1)) return ok();
    int index = paxos_voter_index(core, msg.from);
    if (index < 0) return ok();
    VoterPromiseState& ps = core.promise_state[size_t(index)];
    const size_t position = msg.slot % kWindowSlots;
    if (!ps.counted_positions.test(position)) {
        ps.counted_positions.set(position);
        ps.counted++;
    }
    CollectedValue& c = core.collected[position];
    if (c.slot != msg.slot) {
        if (c.slot != 0 && c.slot >= from)
            paxos_fatal("paxos: broken invariant: collected value of the current range");
        c = CollectedValue{};
        c.slot = msg.slot;
    }
    // A decided report (zero ballot) names the value chosen for the slot,
    // which the election proposes whatever was accepted; the highest
    // accepted ballot still counts for what it outranks (ties keep the
    // earlier report).
    if (msg.accepted_ballot.is_zero()) {
        if (!c.decided) c.value = msg.value;
        c.decided = true;
    } else if (!(c.present && c.ballot >= msg.accepted_ballot)) {
        if (!c.decided) c.value = msg.value;
        c.ballot = msg.accepted_ballot;
    }
    c.present = true;
    return paxos_complete_election(core, out);
}

Status on_promise_range(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    if (!taking_promises(core, msg.ballot)) return ok();
    if (msg.to_slot < msg.from_slot) return fail(Error::InvalidPromise);
    int index = paxos_voter_index(core, msg.from);
    if (index < 0) return ok();
    VoterPromiseState& ps = core.promise_state[size_t(index)];
    if (msg.trim_marker.trim_slot > ps.trim_marker.trim_slot) ps.trim_marker = msg.trim_marker;
    ps.decided_slot = std::max(ps.decided_slot, msg.decided_slot);
    if (msg.from_slot != core.prepare_from) return ok();  // answer to an older prepare
    ps.range_from = msg.from_slot;
    ps.range_to = msg.to_slot;
    ps.range_count = msg.count;
    ps.range_received = true;
    ps.more = msg.more;
    return paxos_complete_election(core, out);
}

Status on_accept(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    const uint64_t s = msg.slot;
    const Ballot& b = msg.ballot;
    if (s == 0) return fail(Error::InvalidSlot);
    if (s <= core.trim_marker.trim_slot) return ok();
    // Accepted past the end of the configuration, a value would be reported
    // to this configuration's next candidate as if it could still be chosen.
    if (past_stop_sign(core, s)) return ok();
    if (core.promised > b) {
        send_nack(core, msg.from, b, out);
        return ok();
    }
    WindowSlot& w = window_at(core, s);
    if (w.slot != 0 && w.slot != s && w.slot > core.memory_floor) return ok();
    if (w.slot == s && w.accepted && w.accepted_ballot == b) {
        if (!paxos_value_equal(w.accepted_value, msg.value)) return fail(Error::ConflictingValue);
        send_accepted(core, msg.from, b, s, out);
        return ok();
    }
    if (w.slot != 0 && w.slot != s && !(w.slot < s && w.decided)) return ok();
    WindowSlot& slot = claim_position(core, s);
    core.promised = b;
    slot.accepted_value = msg.value;
    slot.accepted_ballot = b;
    slot.accepted = true;
    if (msg.value.is_stop()) core.stop_values_held = true;
    leader_contact(core, msg.from, true);
    observe_ballot(core, b);
    PersistRecord r;
    r.kind = JournalRecordKind::accept;
    r.value = msg.value;
    r.ballot = b;
    r.slot = s;
    out.append_record(r);
    send_accepted(core, msg.from, b, s, out);
    return ok();
}

Status on_accepted(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    if (core.role != PaxosRole::leader || msg.ballot != core.ballot) return ok();
    const uint64_t s = msg.slot;
    if (s == 0) return fail(Error::InvalidSlot);
    ProposalEntry& p = proposal_at(core, s);
    if (p.slot != s) return ok();
    int index = paxos_voter_index(core, msg.from);
    if (index < 0) return ok();
    p.acceptors |= uint16_t(1u << index);
    if (std::popcount(p.acceptors) < core.accept_quorum || decided_in_window(core, s)) return ok();
    if (!p.present) return fail(Error::MissingProposedValue);
    const PaxosValue value = p.value;
    QV_TRY(paxos_commit_slot(core, s, value, out));
    send_commit_to_others(core, s, value, out);
    return ok();
}

Status on_learn(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    const uint64_t from = msg.from_slot;
    if (from == 0) return fail(Error::InvalidSlot);
    const uint64_t last = saturating_add(from, msg.count - 1);
    if (from <= core.memory_floor) {
        LearnRequest req;
        req.from_slot = from;
        req.requester = msg.from;
        req.count = uint32_t(std::min(last, core.memory_floor) - from + 1);
        out.append_learn_request(req);
    }
    // Slots at or below the floor still in the window go out from both
    // sources; receivers ignore the duplicate. None past the end of the
    // configuration: they belong to the next one.
    const uint64_t end = known_configuration_end(core);
    for (const WindowSlot& w : core.window)
        if (w.slot >= from && w.slot <= last && w.slot <= end && w.decided)
            send_commit(core, msg.from, w.slot, w.decided_value, out);
    return ok();
}

// A nack for this member's ballot naming a higher promise: that voter takes
// no part under the ballot any more. Only a leader that no longer hears a
// quorum without it steps down. A member back from a cut, holding the ballot
// of a candidacy the others did not follow, must not unseat a leader they
// still hear: the leader runs its election again above that ballot, which
// its followers' leases let through, and the member takes part once more.
// Both it and its followers go on refusing other candidates meanwhile, or
// the member's next candidacy would get in first. A
// candidate goes on: the others may still promise, and its next candidacy
// outbids the nack.
Status on_nack(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    if (msg.ballot != core.ballot || msg.promised_ballot <= core.ballot) return ok();
    core.highest_round_seen = std::max(core.highest_round_seen, msg.promised_ballot.round);
    if (core.role != PaxosRole::leader) return ok();
    core.silent_ticks[size_t(paxos_voter_index(core, msg.from))] = kElectionTimeoutTicks;
    if (core.campaign_enabled && paxos_quorum_heard(core)) {
        QV_TRY(paxos_start_election(core, make_noop_value(), out));
        core.reelecting = true;
        return ok();
    }
    // As at a quorum lost at a tick: a full election timeout before it
    // campaigns, so it does not outbid the candidate the others follow.
    core.role = PaxosRole::follower;
    core.leader = msg.promised_ballot.node;
    core.leader_known = true;
    core.leader_proven = false;
    core.election_ticks = 0;
    return ok();
}

void on_heartbeat(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    const Ballot& b = msg.ballot;
    if (b < core.promised) {
        send_nack(core, msg.from, b, out);
        // Below the promise it comes from a leader this voter refuses, yet
        // one that leads: this voter promised a candidacy (often its own,
        // from a cut) that the others did not follow. It stops campaigning
        // against that leader, unless it is leading itself or holds another
        // leader a lease; the nack tells the leader it is refused. That
        // contact says nothing of this voter's freshness for reads.
        if (core.role == PaxosRole::leader || holds_lease(core, msg.from)) return;
        leader_contact(core, msg.from, true);
        observe_ballot(core, b);
        return;
    }
    // Above the promised ballot it promises nothing, but it still comes from
    // a leader whose accepts this voter would take (one that joined or
    // restarted after the election never saw its prepare): leader contact
    // and an answer all the same, or that leader would find itself unheard
    // and this voter would campaign against it.
    leader_contact(core, msg.from, true);
    observe_ballot(core, b);
    // Answered even with nothing missing: the leader steps down unless it
    // keeps hearing from a quorum. With nothing missing one slot is asked
    // for, so slots already on their way are not sent again.
    const bool behind = msg.decided_slot > core.decided_slot;
    send_learn(core, msg.from, core.decided_slot + 1, behind ? kSlotsPerRange : 1, out);
}

// A commit proves no leadership: any voter answering a learn sends commits,
// and so does a leader deposed since the learn was sent. It names whom to ask
// for slots where no one else is named (a learner's source, a follower that
// knows no leader) and never restarts an election timer or renews a lease:
// a deposed leader answering a follower's learns would keep that follower
// from promising anyone else.
void note_committer(PaxosCore& core, uint32_t from) {
    if (core.voter && (core.role != PaxosRole::follower || core.leader_known)) return;
    core.leader = from;
    core.leader_known = true;
    core.leader_proven = false;
}

// Counts that no correct sender produces; such a message is dropped whole.
bool malformed(const PaxosMessage& msg) {
    if (msg.kind == MessageKind::learn) return msg.count < 1 || msg.count > kSlotsPerRange;
    if (msg.kind == MessageKind::promise_range) return msg.count > kSlotsPerRange;
    return false;
}

void note_acknowledged(PaxosCore& core, const PaxosMessage& msg) {
    int index = paxos_voter_index(core, msg.from);
    if (index < 0) return;
    uint64_t seen;
    switch (msg.kind) {
        // A prepare is not taken as an acknowledgement: a candidate asking for
        // a later range has not decided the slots below it, and retransmission
        // would then skip slots that voter still needs.
        case MessageKind::learn:
            seen = msg.from_slot == 0 ? 0 : msg.from_slot - 1;
            break;
        case MessageKind::promise_range:
        case MessageKind::accepted:
        case MessageKind::nack:
        case MessageKind::heartbeat:
            seen = msg.decided_slot;
            break;
        default:
            return;
    }
    if (std::optional<uint64_t> decided = paxos_shown_decided(msg)) core.reported_decided[size_t(index)] = *decided;
    uint64_t& ack = core.acknowledged[size_t(index)];
    ack = std::max(ack, seen);
}

// Only an answer shows that the sender hears this member and takes part
// under it. A prepare, accept, heartbeat or commit comes from a member that
// campaigns or leads on its own, often because it no longer hears this one.
void note_heard(PaxosCore& core, const PaxosMessage& msg) {
    switch (msg.kind) {
        case MessageKind::promise:
        case MessageKind::promise_range:
        case MessageKind::accepted:
        case MessageKind::learn:
        case MessageKind::nack:
            core.silent_ticks[size_t(paxos_voter_index(core, msg.from))] = 0;
            break;
        default:
            break;
    }
}

}  // namespace

Status paxos_dispatch_message(PaxosCore& core, const PaxosMessage& msg, PaxosOutput& out) {
    begin_step(core, out);
    if (msg.to != core.node_id) return fail(Error::WrongRecipient);
    if (malformed(msg)) return ok();
    if (paxos_voter_index(core, msg.from) < 0) {
        // A member that does not vote (a standby, a read-replica, a learner
        // after a transfer) asks a voter for decided slots as a voter does;
        // it has no acknowledged slot to record.
        if (msg.kind != MessageKind::learn) return fail(Error::NotMember);
        if (!core.voter) return fail(Error::LearnerMessageForbidden);
        QV_TRY(on_learn(core, msg, out));
        end_step(core, out);
        return ok();
    }
    note_acknowledged(core, msg);
    note_heard(core, msg);
    if (!core.voter && msg.kind != MessageKind::commit) return fail(Error::LearnerMessageForbidden);

    switch (msg.kind) {
        case MessageKind::prepare: QV_TRY(on_prepare(core, msg, out)); break;
        case MessageKind::promise: QV_TRY(on_promise(core, msg, out)); break;
        case MessageKind::promise_range: QV_TRY(on_promise_range(core, msg, out)); break;
        case MessageKind::accept: QV_TRY(on_accept(core, msg, out)); break;
        case MessageKind::accepted: QV_TRY(on_accepted(core, msg, out)); break;
        case MessageKind::commit:
            note_committer(core, msg.from);
            QV_TRY(paxos_commit_slot(core, msg.slot, msg.value, out));
            break;
        case MessageKind::learn: QV_TRY(on_learn(core, msg, out)); break;
        case MessageKind::nack: QV_TRY(on_nack(core, msg, out)); break;
        case MessageKind::heartbeat: on_heartbeat(core, msg, out); break;
    }
    end_step(core, out);
    return ok();
}

std::optional<uint64_t> paxos_shown_decided(const PaxosMessage& msg) {
    switch (msg.kind) {
        case MessageKind::learn:
            if (msg.count == 1 && msg.from_slot != 0) return msg.from_slot - 1;
            return std::nullopt;
        case MessageKind::promise_range:
        case MessageKind::accepted:
        case MessageKind::nack:
        case MessageKind::heartbeat:
            return msg.decided_slot;
        default:
            return std::nullopt;
    }
}

bool paxos_heartbeat_from_followed_leader(const PaxosCore& core, const PaxosMessage& heartbeat) {
    return heartbeat.kind == MessageKind::heartbeat && core.leader_known && core.leader == heartbeat.from &&
           heartbeat.ballot >= core.promised;
}

Status paxos_commit_slot(PaxosCore& core, uint64_t s, const PaxosValue& value, PaxosOutput& out) {
    if (s == 0) return fail(Error::InvalidSlot);
    if (s <= core.memory_floor || s <= core.trim_marker.trim_slot) return ok();
    // A peer that answered past the stop sign sent a slot of the next
    // configuration: journaled here it would be applied before the change
    // completes, or at the next open.
    if (past_stop_sign(core, s)) return ok();
    PersistRecord r;
    r.kind = JournalRecordKind::commit;
    r.value = value;
    r.slot = s;
    if (!position_free_for(core, s)) {
        // The position is still taken; the next slot to decide goes through
        // unstored so the log never stalls behind it.
        if (s != core.decided_slot + 1) return ok();
        out.append_record(r);
        out.append_decided(value, s);
        core.decided_slot = s;
        note_decided_stop(core, s, value);
    } else {
        WindowSlot& w = window_at(core, s);
        if (w.slot == s && w.decided) {
            if (!paxos_value_equal(w.decided_value, value)) return fail(Error::ConflictingCommit);
        } else {
            WindowSlot& slot = claim_position(core, s);
            slot.decided_value = value;
            slot.decided = true;
            if (value.is_stop()) core.stop_values_held = true;
            out.append_record(r);
        }
    }
    emit_decided_run(core, out);
    return ok();
}

}  // namespace qv
