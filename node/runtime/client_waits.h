// Where client requests wait inside a node: the write gate, the one client
// write waiting for its slot, the leader catch-up waiters, the read fences
// and the op "wait" waiters. Each waiter lives in its request's stack frame
// and sleeps on its own condition without the node mutex; everything here is
// guarded by the node mutex. The pump completes the waiters, the ticker and
// the stop wake them all so that each re-checks its state and budget.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/consensus/paxos_value.h"
#include "engine/consensus/paxos_core.h"
#include "engine/sql/read_pool.h"
#include "node/runtime/lock_order.h"
#include "util/result.h"

namespace qv {

struct NodeRuntime;

// Budget of every server-side wait of a client write and of the read fence.
inline constexpr uint64_t kClientWaitBudgetMs = 10'000;

// Each waiter sleeps on its own condition, so a release wakes only the
// writer it hands the gate to, and a general wake only the oldest waiter.
struct GateWaiter {
    GateWaiter* next = nullptr;
    bool granted = false;  // set by release_write_gate: the gate is this waiter's
    // `leadership_losses` when the waiter queued: a loss since then means
    // the write can no longer run here.
    uint64_t leadership_losses = 0;
    std::condition_variable_any cond;
};

// First in, first out: at most one client write, transfer pin or voter
// replacement's submission holds the gate. A due checkpoint goes ahead of
// the queued writers, which pass the gate from one to the next and would
// never leave it free: `checkpoint_next` makes the holder's release keep
// the gate for the checkpoint (`checkpoint_turn`) until it ends, or the
// pump finds it no longer due.
struct WriteGate {
    bool held = false;
    bool checkpoint_next = false;
    bool checkpoint_turn = false;
    GateWaiter* head = nullptr;
    GateWaiter* tail = nullptr;
};

enum class CommitState : uint8_t { waiting = 0, committed = 1, ambiguous = 2 };

struct CommitWaiter {
    BatchId batch_id{};
    uint64_t slot = 0;
    std::condition_variable_any cond;
    CommitState state = CommitState::waiting;
    // The pump passed the write gate on when it saw the commit, so the next
    // writer wakes now rather than after this one.
    bool gate_handed_on = false;
};

struct FenceWaiter {
    uint64_t fence_id = 0;
    Ballot ballot;
    uint64_t fence_slot = 0;
    uint64_t acknowledgements = 1;  // the leader itself
    uint64_t quorum = 0;
    std::array<uint32_t, kMaxVoters> acknowledged_by{};
    uint8_t acknowledged_count = 0;
    std::condition_variable_any cond;
    bool leadership_changed = false;
    bool done = false;
};

struct WaitWaiter {
    uint64_t target_slot = 0;
    std::condition_variable_any cond;
    bool leader_wanted = false;
    bool done = false;
};

struct ClientWaits {
    WriteGate gate;
    CommitWaiter* commit_waiter = nullptr;
    std::condition_variable_any applied_cond;
    uint32_t applied_waiters = 0;
    std::vector<FenceWaiter*> fence_waiters;
    uint64_t next_fence_id = 1;
    std::vector<WaitWaiter*> op_waiters;
    // A backup image is being streamed; one at a time.
    bool backup_streaming = false;
    // A content hash copies the image under the node's one hash name.
    bool content_hashing = false;
    // Whether the core led at the last pump, and how many times it stopped
    // leading since start: a request waiting on this node's leadership
    // answers as soon as the count moves, not when its budget ends.
    bool leading = false;
    uint64_t leadership_losses = 0;
};

// Node mutex held through `lock`: waits without it until `done()`, counted
// among the waiters each pump and each job's end wake through `applied_cond`.
template <class Done>
void wait_applied(ClientWaits& waits, std::unique_lock<NodeMutex>& lock, Done done) {
    waits.applied_waiters++;
    waits.applied_cond.wait(lock, done);
    waits.applied_waiters--;
}

// The pump's last client steps, node mutex held: `applied_cond` when the
// applied slot moved past `pump_applied`, the commit waiter, the read fences,
// the "wait" waiters.
void complete_client_waiters(NodeRuntime& node);

// The pump's rebuild: a write waiting for its slot can no longer learn its
// fate from the ring, so it becomes ambiguous.
void abandon_commit_waiter(NodeRuntime& node);

// Node mutex held, on a fatal error or retirement: the write waiting for
// its slot ends ambiguous, read fences end "leadership changed", op "wait"
// waiters end, and every other waiter is woken to re-check the node.
void release_waiters(NodeRuntime& node);

// Node mutex held: wakes every waiter once, so each re-checks the node's
// state, its budget and its own condition; of the write gate's queue, the
// oldest waiter, and each one that leaves wakes the next.
void wake_all_waiters(NodeRuntime& node);

// Removes the entry when present (the last entry takes its place).
void remove_fence_waiter(NodeRuntime& node, FenceWaiter* waiter);
void remove_wait_waiter(NodeRuntime& node, WaitWaiter* waiter);

// Waits for the write gate in arrival order, node mutex held through `lock`;
// the holder alone uses the write connection outside the mutex. A waiter
// queued while this node led, which then stopped leading, leaves at once
// (LeadershipChanged) instead of waiting out its budget from tick `t0`, the
// current tick (so the queue's budgets run out in its order). A waiter whose
// `give_up` says so leaves too (Canceled), looked at as the ticks wake it.
Status acquire_write_gate(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, uint64_t t0,
                          const std::function<bool()>& give_up = {});

// Hands the gate to the checkpoint that asked for the next turn, else to
// the oldest waiter, or frees it. Node mutex held.
void release_write_gate(NodeRuntime& node);

// Node mutex held, for the pump, which never waits: whether the gate is
// the checkpoint's, taken when free or kept for it at the last release;
// otherwise the next release keeps it for the checkpoint. The checkpoint
// asks only once no read runs, so that no writer waits for one.
bool take_checkpoint_turn(NodeRuntime& node);
// Node mutex held: a checkpoint that is not to run, or not yet (a read
// runs), gives its turn up, asked for or held, and the gate goes on.
void leave_checkpoint_turn(NodeRuntime& node);

// Node mutex held through `lock`, never the write gate: waits without the
// mutex until no read runs, holding new reads back for `why` meanwhile, so
// that the pool stays idle until the caller ends the hold (end_read_hold).
// Unavailable when the node goes down and OpTimeoutQueued when the budget
// from tick `t0` ends first (none: no budget), Canceled once `give_up` says
// so, the hold then ended.
Status wait_reads_idle(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, ReadHold why,
                       std::optional<uint64_t> t0, const std::function<bool()>& give_up = {});
// Node mutex held: ends the hold for `why`, if any, and wakes the reads
// that wait for it.
void end_read_hold(NodeRuntime& node, ReadHold why);

// Elapsed budget of a wait that started at tick `t0`, in milliseconds.
uint64_t client_wait_elapsed_ms(const NodeRuntime& node, uint64_t t0);

}  // namespace qv
