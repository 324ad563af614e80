/*
 * Rebuilds and updates the acceptor's state from journal records. replay_record drives the
 * open-time path: it enforces consecutive sequence numbers, decodes the payload, clears the window
 * past a stop-sign commit, and applies accepts and promises with replay rules that are looser than
 * the live ones. Commits and trim markers go through apply_acceptor_record, which applies the live
 * rules. Slots that are equal modulo kWindowSlots share one window position, and an entry with
 * slot 0 is empty. check_acceptor_state asserts the window and promise invariants on the result.
 */
#include "engine/journal/replay.h"

#include <algorithm>

#include "engine/consensus/core_fatal.h"

namespace qv {

namespace {

WindowSlot& position_of(AcceptorState& state, uint64_t slot) { return state.window[slot % kWindowSlots]; }

}  // namespace

void check_acceptor_state(const AcceptorState& state) {
    for (size_t i = 0; i < kWindowSlots; i++) {
        const WindowSlot& w = state.window[i];
        // An empty entry has slot 0; any other entry must sit at slot % kWindowSlots.
        if (w.slot != 0 && w.slot % kWindowSlots != i) paxos_fatal("journal: window entry off its position");
        if (w.accepted && w.accepted_ballot > state.promised) {
            paxos_fatal("journal: accepted ballot above the promised ballot");
        }
    }
}

namespace {

Status apply_trim_marker(AcceptorState& state, const TrimMarker& m) {
    TrimMarker& cur = state.trim_marker;
    // Both slots only move forward. A marker with the same non-zero decision slot must be
    // identical, so replaying it again changes nothing; a later decision slot replaces the current
    // marker. Example: with current {10, 5}, {10, 5, same digest} is accepted unchanged, {10, 6}
    // is TrimRegression, and {12, 6} replaces it.
    if (m.decision_slot < cur.decision_slot || m.trim_slot < cur.trim_slot) return fail(Error::TrimRegression);
    if (cur.decision_slot != 0 && cur.decision_slot == m.decision_slot) {
        if (m.trim_slot != cur.trim_slot || m.anchor_digest != cur.anchor_digest) {
            return fail(Error::TrimRegression);
        }
        return ok();
    }
    cur = m;
    return ok();
}

Status apply_commit(AcceptorState& state, const PaxosValue& value, uint64_t slot) {
    if (slot == 0) return fail(Error::InvalidSlot);
    WindowSlot& w = position_of(state, slot);
    // If the position belongs to another slot that is newer, or older but still undecided, that
    // slot keeps it and this commit is dropped without error. Only an older decided slot gives
    // way.
    if (w.slot != 0 && w.slot != slot && (w.slot > slot || !w.decided)) return ok();
    if (w.slot == slot && w.decided) {
        // A repeated commit for the same slot must carry the same value.
        if (!paxos_value_equal(w.decided_value, value)) return fail(Error::ConflictingCommit);
        return ok();
    }
    if (w.slot != slot) w = WindowSlot{};
    w.slot = slot;
    w.decided = true;
    w.decided_value = value;
    return ok();
}

void hold_accepted(WindowSlot& w, const PaxosValue& value, const Ballot& ballot, uint64_t slot) {
    // A different slot resets the position. The same slot keeps its decided fields, and only the
    // accepted ones change.
    if (w.slot != slot) w = WindowSlot{};
    w.slot = slot;
    w.accepted = true;
    w.accepted_value = value;
    w.accepted_ballot = ballot;
}

// The replay rule for an accept: an entry overtaken by the window is skipped,
// and a newer slot takes the position from an older one (decided or not),
// as the live acceptor does.
Status replay_accept(AcceptorState& state, const PersistRecord& r) {
    if (r.slot == 0) return fail(Error::CorruptJournal);
    WindowSlot& w = position_of(state, r.slot);
    if (w.slot > r.slot) return ok();
    if (w.slot == r.slot && w.accepted && w.accepted_ballot == r.ballot &&
        !paxos_value_equal(w.accepted_value, r.value)) {
        return fail(Error::CorruptJournal);
    }
    // Unlike the live path, an accept below the promised ballot is no error here. Taking the
    // maximum keeps the accepted ballot from ever exceeding promised.
    state.promised = std::max(state.promised, r.ballot);
    hold_accepted(w, r.value, r.ballot, r.slot);
    return ok();
}

}  // namespace

Status apply_acceptor_record(AcceptorState& state, const PersistRecord& r) {
    Status result = ok();
    switch (r.kind) {
        case JournalRecordKind::promise:
            if (r.ballot < state.promised) return fail(Error::PromiseRegression);
            state.promised = r.ballot;
            break;
        case JournalRecordKind::accept: {
            if (r.slot == 0) return fail(Error::InvalidSlot);
            if (r.ballot < state.promised) return fail(Error::PromiseRegression);
            WindowSlot& w = position_of(state, r.slot);
            // Live rule: the position must be empty, hold this slot, or hold an older slot that is
            // already decided. A newer slot, or an undecided older one, means the window has no
            // room.
            if (w.slot != 0 && w.slot != r.slot && (w.slot > r.slot || !w.decided)) {
                return fail(Error::WindowOverrun);
            }
            if (w.slot == r.slot && w.accepted && w.accepted_ballot == r.ballot &&
                !paxos_value_equal(w.accepted_value, r.value)) {
                return fail(Error::ConflictingValue);
            }
            // Equal to taking the maximum, since the check above rejects a lower ballot.
            state.promised = r.ballot;
            hold_accepted(w, r.value, r.ballot, r.slot);
            break;
        }
        case JournalRecordKind::commit:
            result = apply_commit(state, r.value, r.slot);
            break;
        case JournalRecordKind::trim_marker:
            result = apply_trim_marker(state, r.trim_marker);
            break;
    }
    return result;
}

Result<PersistRecord> replay_record(JournalWriter& writer, const RawRecord& raw, ReplayState& state) {
    uint64_t sequence = raw.header.sequence;
    // The first record fixes the expected sequence; every later one must follow the previous by
    // exactly one.
    if (state.expected_sequence && sequence != *state.expected_sequence) return fail(Error::SequenceGap);
    state.expected_sequence = sequence + 1;
    // Set before decoding, so the writer continues after this sequence even if the payload then
    // fails to decode.
    writer.next_sequence = sequence + 1;

    auto decoded = decode_record_payload(raw.payload);
    if (!decoded) return fail(Error::CorruptJournal);
    const PersistRecord& r = *decoded;
    // What the window holds past a stop sign was journaled before its
    // commit, in the configuration it ends (see StopCommit): none of it
    // belongs to the configuration of those slots. It goes first, so that a
    // slot of it a window past the stop sign does not keep the stop sign
    // from its position.
    if (r.kind == JournalRecordKind::commit && r.value.is_stop()) {
        writer.stop_commits.push_back({sequence, r.slot, r.value.stop.next_configuration_id});
        for (WindowSlot& w : state.acceptor.window)
            if (w.slot > r.slot) w = WindowSlot{};
    }
    switch (r.kind) {
        case JournalRecordKind::promise:
            // Replay takes the maximum instead of rejecting an older promise as PromiseRegression.
            state.acceptor.promised = std::max(state.acceptor.promised, r.ballot);
            break;
        case JournalRecordKind::accept:
            QV_TRY(replay_accept(state.acceptor, r));
            break;
        case JournalRecordKind::commit:
        case JournalRecordKind::trim_marker:
            // Any live-rule failure of a commit or trim marker during replay is reported as
            // CorruptJournal.
            if (!apply_acceptor_record(state.acceptor, r)) return fail(Error::CorruptJournal);
            break;
    }
    if (r.kind == JournalRecordKind::promise || r.kind == JournalRecordKind::accept) {
        writer.highest_ballot = std::max(writer.highest_ballot, r.ballot);
    }
    if (r.kind == JournalRecordKind::accept || r.kind == JournalRecordKind::commit) {
        writer.highest_journaled_slot = std::max(writer.highest_journaled_slot, r.slot);
    }
    return r;
}

}  // namespace qv
