#include "node/runtime/client_waits.h"

#include <algorithm>

#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

// A write counts as committed only when the ring holds its very slot with
// its own batch id: a slot taken over by another value means the write lost.
bool ring_holds(const Engine& engine, uint64_t slot, const BatchId& batch_id) {
    return std::any_of(engine.applied_writes.begin(), engine.applied_writes.end(),
                       [&](const AppliedWrite& w) { return w.slot == slot && w.batch_id == batch_id; });
}

template <typename T>
void remove_entry(std::vector<T*>& list, T* entry) {
    auto it = std::find(list.begin(), list.end(), entry);
    if (it == list.end()) return;
    *it = list.back();
    list.pop_back();
}

void remove_gate_waiter(WriteGate& gate, GateWaiter* waiter) {
    GateWaiter* previous = nullptr;
    for (GateWaiter* at = gate.head; at != nullptr; previous = at, at = at->next) {
        if (at != waiter) continue;
        (previous == nullptr ? gate.head : previous->next) = at->next;
        if (gate.tail == at) gate.tail = previous;
        return;
    }
}

void complete_commit_waiter(NodeRuntime& node) {
    CommitWaiter* waiter = node.client_waits.commit_waiter;
    if (waiter == nullptr || waiter->state != CommitState::waiting) return;
    const Engine& engine = *node.engine;
    if (engine.applied.applied_slot < waiter->slot) return;
    waiter->state = ring_holds(engine, waiter->slot, waiter->batch_id) ? CommitState::committed
                                                                        : CommitState::ambiguous;
    // The committed write is done with the write connection; its writer
    // holds the gate only to answer.
    if (waiter->state == CommitState::committed) {
        release_write_gate(node);
        waiter->gate_handed_on = true;
    }
    waiter->cond.notify_all();
    node.client_waits.commit_waiter = nullptr;
}

void complete_fence_waiters(NodeRuntime& node) {
    const PaxosCore& core = *node.engine->core;
    std::vector<FenceWaiter*>& list = node.client_waits.fence_waiters;
    for (size_t i = 0; i < list.size();) {
        FenceWaiter* waiter = list[i];
        if (!paxos_is_leader(core) || core.ballot != waiter->ballot) waiter->leadership_changed = true;
        const bool confirmed = waiter->acknowledgements >= waiter->quorum &&
                               node.engine->applied.applied_slot >= waiter->fence_slot;
        if (waiter->leadership_changed || confirmed) {
            waiter->done = true;
            waiter->cond.notify_all();
            list[i] = list.back();
            list.pop_back();
            continue;
        }
        i++;
    }
}

void complete_wait_waiters(NodeRuntime& node) {
    const Engine& engine = *node.engine;
    std::vector<WaitWaiter*>& list = node.client_waits.op_waiters;
    for (size_t i = 0; i < list.size();) {
        WaitWaiter* waiter = list[i];
        const bool reached = engine.applied.applied_slot >= waiter->target_slot &&
                             (!waiter->leader_wanted || engine.core->leader_known);
        if (reached) {
            waiter->done = true;
            waiter->cond.notify_all();
            list[i] = list.back();
            list.pop_back();
            continue;
        }
        i++;
    }
}

// A node that stops leading answers every request waiting on its
// leadership now: the write in flight cannot learn its fate here, queued
// writes never ran, and the catch-up waiters see the role change.
void note_leadership(NodeRuntime& node) {
    ClientWaits& waits = node.client_waits;
    const bool leading = paxos_is_leader(*node.engine->core) && !node.failed && !node.retired;
    const bool lost = waits.leading && !leading;
    waits.leading = leading;
    if (!lost) return;
    waits.leadership_losses++;
    abandon_commit_waiter(node);
    wake_all_waiters(node);
}

}  // namespace

void complete_client_waiters(NodeRuntime& node) {
    if (!node.engine) return;
    if (node.engine->applied.applied_slot != node.pump_applied) {
        node.pump_applied = node.engine->applied.applied_slot;
        if (node.client_waits.applied_waiters != 0) node.client_waits.applied_cond.notify_all();
    }
    complete_commit_waiter(node);
    note_leadership(node);
    complete_fence_waiters(node);
    complete_wait_waiters(node);
}

void abandon_commit_waiter(NodeRuntime& node) {
    CommitWaiter* waiter = node.client_waits.commit_waiter;
    if (waiter == nullptr) return;
    if (waiter->state == CommitState::waiting) waiter->state = CommitState::ambiguous;
    waiter->cond.notify_all();
    node.client_waits.commit_waiter = nullptr;
}

void release_waiters(NodeRuntime& node) {
    ClientWaits& waits = node.client_waits;
    wake_all_waiters(node);
    abandon_commit_waiter(node);
    for (FenceWaiter* waiter : waits.fence_waiters) {
        waiter->leadership_changed = true;
        waiter->done = true;
        waiter->cond.notify_all();
    }
    waits.fence_waiters.clear();
    for (WaitWaiter* waiter : waits.op_waiters) {
        waiter->done = true;
        waiter->cond.notify_all();
    }
    waits.op_waiters.clear();
    if (node.engine) note_leadership(node);
}

void wake_all_waiters(NodeRuntime& node) {
    ClientWaits& waits = node.client_waits;
    // Only the gate's head: a waiter that leaves wakes the next (see
    // acquire_write_gate), so a tick costs one wake however long the queue.
    if (waits.gate.head != nullptr) waits.gate.head->cond.notify_one();
    waits.applied_cond.notify_all();
    if (waits.commit_waiter != nullptr) waits.commit_waiter->cond.notify_all();
    for (FenceWaiter* waiter : waits.fence_waiters) waiter->cond.notify_all();
    for (WaitWaiter* waiter : waits.op_waiters) waiter->cond.notify_all();
}

void remove_fence_waiter(NodeRuntime& node, FenceWaiter* waiter) {
    remove_entry(node.client_waits.fence_waiters, waiter);
}

void remove_wait_waiter(NodeRuntime& node, WaitWaiter* waiter) {
    remove_entry(node.client_waits.op_waiters, waiter);
}

// Hands the gate on; only the waiter it goes to wakes.
void release_write_gate(NodeRuntime& node) {
    WriteGate& gate = node.client_waits.gate;
    gate.checkpoint_turn = gate.checkpoint_next;
    gate.checkpoint_next = false;
    if (gate.checkpoint_turn) return;
    GateWaiter* next = gate.head;
    if (next == nullptr) {
        gate.held = false;
        return;
    }
    gate.head = next->next;
    if (gate.head == nullptr) gate.tail = nullptr;
    next->granted = true;
    next->cond.notify_one();
}

bool take_checkpoint_turn(NodeRuntime& node) {
    WriteGate& gate = node.client_waits.gate;
    if (gate.checkpoint_turn) return true;
    if (!gate.held && gate.head == nullptr) {
        gate.held = gate.checkpoint_turn = true;
        return true;
    }
    gate.checkpoint_next = true;
    return false;
}

void leave_checkpoint_turn(NodeRuntime& node) {
    WriteGate& gate = node.client_waits.gate;
    gate.checkpoint_next = false;
    if (gate.checkpoint_turn) release_write_gate(node);
}

// A granted waiter holds the gate, so the grant is tested before anything
// that would leave the wait.
Status acquire_write_gate(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, uint64_t t0,
                          const std::function<bool()>& give_up) {
    WriteGate& gate = node.client_waits.gate;
    if (!gate.held && gate.head == nullptr) {
        gate.held = true;
        return ok();
    }
    GateWaiter waiter;
    waiter.leadership_losses = node.client_waits.leadership_losses;
    (gate.tail == nullptr ? gate.head : gate.tail->next) = &waiter;
    gate.tail = &waiter;
    for (;;) {
        if (waiter.granted) {
            if (waiter.leadership_losses == node.client_waits.leadership_losses) return ok();
            release_write_gate(node);
            return fail(Error::LeadershipChanged);
        }
        Error leave = Error::None;
        if (node_down(node))
            leave = Error::Unavailable;
        else if (waiter.leadership_losses != node.client_waits.leadership_losses)
            leave = Error::LeadershipChanged;
        else if (client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs)
            leave = Error::OpTimeoutQueued;
        else if (give_up && give_up())
            leave = Error::Canceled;
        if (leave != Error::None) {
            remove_gate_waiter(gate, &waiter);
            // Whoever is at the head now checks too. Every reason to leave
            // reaches the oldest waiter first (the node's state is shared,
            // and it queued first: under the fewest leadership losses, at
            // the earliest tick), so the queue empties from its head; a
            // `give_up` is its own waiter's alone.
            if (gate.head != nullptr) gate.head->cond.notify_one();
            return fail(leave);
        }
        waiter.cond.wait(lock);
    }
}

// Leases are taken under the node mutex: an idle pool found here stays
// idle while the hold lasts. The ticks wake `applied_cond`, so the pool is
// looked at once a tick.
Status wait_reads_idle(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, ReadHold why,
                       std::optional<uint64_t> t0, const std::function<bool()>& give_up) {
    Status result;
    wait_applied(node.client_waits, lock, [&] {
        if (node_down(node))
            result = fail(Error::Unavailable);
        else if (node.engine->sql.read_pool.idle_or_hold(why))
            return true;
        else if (t0 && client_wait_elapsed_ms(node, *t0) > kClientWaitBudgetMs)
            result = fail(Error::OpTimeoutQueued);
        else if (give_up && give_up())
            result = fail(Error::Canceled);
        return !result;
    });
    // Idle at the first look sets no hold; the caller may leave the mutex
    // before it folds (for the write gate), and reads stay out meanwhile.
    if (result)
        node.engine->sql.read_pool.hold(why);
    else
        end_read_hold(node, why);
    return result;
}

void end_read_hold(NodeRuntime& node, ReadHold why) {
    ReadPool& reads = node.engine->sql.read_pool;
    if (!reads.holding(why)) return;
    reads.end_hold(why);
    node.client_waits.applied_cond.notify_all();
}

uint64_t client_wait_elapsed_ms(const NodeRuntime& node, uint64_t t0) {
    const uint64_t ticks = node.tick > t0 ? node.tick - t0 : 0;
    return ticks * node.settings.tick_ms;
}

}  // namespace qv
