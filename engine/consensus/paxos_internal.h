// Helpers shared by the core's own source files; not part of its interface.
#pragma once

#include "engine/consensus/paxos_core.h"

namespace qv::paxos_detail {

// Notes a window position about to be written, for the next invariant check.
inline void note_written(PaxosCore& core, uint64_t position) {
    if (core.written_count < kTrackedPositions) {
        core.written_positions[core.written_count++] = uint16_t(position);
    } else {
        core.whole_window_unchecked = true;
    }
}

inline WindowSlot& window_at(PaxosCore& core, uint64_t slot) {
    note_written(core, slot % kWindowSlots);
    return core.window[slot % kWindowSlots];
}
inline ProposalEntry& proposal_at(PaxosCore& core, uint64_t slot) {
    return core.proposals[slot % kWindowSlots];
}

// Slot `s` may take its window position: the position is empty, already holds
// s, or holds an older slot that is decided and at or below the memory floor.
inline bool position_free_for(const PaxosCore& core, uint64_t s) {
    const WindowSlot& w = core.window[s % kWindowSlots];
    return w.slot == 0 || w.slot == s ||
           (w.slot < s && w.slot <= core.memory_floor && w.decided);
}

// Takes the position for s, clearing what an older slot left there.
inline WindowSlot& claim_position(PaxosCore& core, uint64_t s) {
    WindowSlot& w = window_at(core, s);
    if (w.slot != s) {
        w = WindowSlot{};
        w.slot = s;
    }
    return w;
}

inline bool decided_in_window(const PaxosCore& core, uint64_t s) {
    const WindowSlot& w = core.window[s % kWindowSlots];
    return w.slot == s && w.decided;
}

// A stop sign that ends the core's configuration: the first one decided is
// its last slot, and every slot after it belongs to the next configuration.
inline bool ends_configuration(const PaxosCore& core, const PaxosValue& v) {
    return v.is_stop() && v.stop.next_configuration_id > core.configuration_id;
}

// The stop sign that ends the configuration is decided, and so is every
// slot up to it: nothing more is decided here.
inline bool configuration_ended(const PaxosCore& core) {
    return core.decided_stop_present && core.decided_slot >= core.decided_stop_slot;
}

// The slot of the lowest stop sign ending the configuration that this core
// holds as decided, in its run or ahead of a gap; UINT64_MAX while it knows
// of none. Every slot after it belongs to the next configuration: nothing
// there is accepted, decided, proposed or sent in this one.
uint64_t known_configuration_end(const PaxosCore& core);

// Records a decided stop sign that ends the configuration. The lowest one
// stands: a core opened with a later one in its window (stored before the
// slots below it came) takes the one that ends its configuration once that
// one is decided.
inline void note_decided_stop(PaxosCore& core, uint64_t slot, const PaxosValue& v) {
    if (!ends_configuration(core, v) || (core.decided_stop_present && core.decided_stop_slot <= slot)) return;
    core.decided_stop = v.stop;
    core.decided_stop_slot = slot;
    core.decided_stop_present = true;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Emits the decided entries that follow the decided slot without a gap,
// advancing it: decided entries leave the core only in slot order, and none
// past the stop sign that ends the configuration.
void emit_decided_run(PaxosCore& core, PaxosOutput& out);

// The step checks of paxos_check_step_invariants, after which what they
// covered counts as checked.
void check_and_settle_invariants(PaxosCore& core);

// Start and end of a step: invariants hold on both sides.
void begin_step(PaxosCore& core, PaxosOutput& out);
void end_step(PaxosCore& core, PaxosOutput& out);

// A follower heard its proven leader within kLeaseTicks.
bool follower_lease_runs(const PaxosCore& core);
// Leader contact: a follower that hears from a leader does not campaign.
// `proven`: the sender showed itself leading, not only campaigning.
void leader_contact(PaxosCore& core, uint32_t leader, bool proven);
// A leader still heard by a quorum, or a follower that heard its proven
// leader within kLeaseTicks, promises no higher ballot to anyone but that
// leader: a member that cannot hear the group then cannot unseat a leader
// that works. Ignoring a prepare is always safe; it only keeps leadership
// where it is.
bool holds_lease(const PaxosCore& core, uint32_t sender);
// A sign of ballot b from someone else: note its round, step down if it is
// not our own.
void observe_ballot(PaxosCore& core, const Ballot& b);

void recompute_seal(PaxosCore& core);

// The leader accepts `value` at `slot` under its own ballot.
Status accept_step(PaxosCore& core, uint64_t slot, const PaxosValue& value, PaxosOutput& out);

// Message builders, from this node.
void send_prepare(PaxosCore& core, uint32_t to, PaxosOutput& out);
void send_commit(PaxosCore& core, uint32_t to, uint64_t slot, const PaxosValue& value,
                 PaxosOutput& out);
void send_commit_to_others(PaxosCore& core, uint64_t slot, const PaxosValue& value,
                           PaxosOutput& out);
void send_learn(PaxosCore& core, uint32_t to, uint64_t from_slot, uint32_t count,
                PaxosOutput& out);
void send_nack(PaxosCore& core, uint32_t to, const Ballot& refused, PaxosOutput& out);

}  // namespace qv::paxos_detail
