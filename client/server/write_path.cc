#include "client/server/write_path.h"

#include <mutex>

#include "client/server/node_answers.h"
#include "engine/engine_pump.h"
#include "engine/image_checks.h"
#include "engine/sql/write_path.h"
#include "node/pump/node_pump.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/links/outbox.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

using Lock = std::unique_lock<NodeMutex>;
using Failure = std::unexpected<ClientWriteFailure>;

bool budget_spent(const NodeRuntime& node, uint64_t t0) {
    return client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs;
}

// Only the write gate's holder reads the write connection's error: it is
// the error of the holder's own statements.
Failure failure(const NodeRuntime& node, Error error) {
    ClientWriteFailure f;
    f.error = error;
    if (node.engine) f.sql_message = capture_sql_message(node);
    return Failure(std::move(f));
}

Failure failure_without_gate(Error error) { return Failure(ClientWriteFailure{error, {}}); }

// Every slot the leader inherited or proposed before is applied, and, for a
// write not yet admitted, the image needs no rebuild that the pump hands to
// the image worker. A leader lost meanwhile means the write never ran:
// "retry".
Status wait_leader_caught_up(NodeRuntime& node, Lock& lock, uint64_t t0, bool admitting) {
    ClientWaits& waits = node.client_waits;
    const uint64_t losses = waits.leadership_losses;
    Status result;
    wait_applied(waits, lock, [&] {
        const Engine& engine = *node.engine;
        // An image job writing pages keeps its slot unapplied; the write
        // connection stays closed until it ends.
        const bool rebuild_pending = admitting && engine.needs_rebuild && engine.rebuilds_apart &&
                                     !engine.transfer_pin_active && !engine.failed;
        if (node_down(node))
            result = fail(Error::Unavailable);
        else if (!paxos_is_leader(*engine.core))
            result = fail(losses == waits.leadership_losses ? Error::NotLeader : Error::LeadershipChanged);
        else if (engine.applied.applied_slot + 1 >= engine.core->next_slot && !engine.image_busy && !rebuild_pending)
            return true;
        else if (budget_spent(node, t0))
            result = fail(Error::OpTimeoutQueued);
        return !result;
    });
    return result;
}

// A node that no longer leads cannot learn the slot's fate in time: the
// write may still be decided by the next leader, so it is ambiguous now.
Status wait_write_committed(NodeRuntime& node, CommitWaiter& waiter, Lock& lock, uint64_t t0) {
    for (;;) {
        if (waiter.state == CommitState::committed) return ok();
        if (waiter.state == CommitState::ambiguous || node_down(node)) return fail(Error::Ambiguous);
        if (!paxos_is_leader(*node.engine->core)) return fail(Error::Ambiguous);
        if (budget_spent(node, t0)) return fail(Error::OpTimeout);
        waiter.cond.wait(lock);
    }
}

bool ring_holds(const Engine& engine, uint64_t slot, const BatchId& batch_id) {
    for (const AppliedWrite& w : engine.applied_writes)
        if (w.slot == slot && w.batch_id == batch_id) return true;
    return false;
}

// Opens the connection, then holds reads for its set-up. Called and returns
// without the node mutex.
Result<PreparedWriteConnection> prepare_write_connection(Engine& engine, Lock& lock) {
    QV_ASSIGN_OR_RETURN(OpenedConnection opened, engine.sql.open_image_connection(engine.sql.mmap_size));
    lock.lock();
    engine.sql.read_pool.hold(ReadHold::image_job);
    lock.unlock();
    return set_up_write_connection(std::move(opened));
}

// Opens the write connection without the node mutex: opening one takes
// SQLite's process-wide locks, which other threads' connections share. The
// writer holds the write gate, and keeps the image as an image job
// meanwhile: nothing writes pages into it, replaces it or folds its WAL, and
// no other thread is handed a connection on it (SqlState::image_usable).
// Reads go on while it opens, and are held only while it sets up: that first
// read of the file may rebuild the WAL index (an apply removed it), and a
// read beginning then would find it locked ("database is locked"). The hold
// is set under the node mutex, under which reads fix their snapshots, so no
// read is beginning as the set-up starts. Decided entries wait in the
// backlog, applied here once the job ends.
Status open_write_connection_unlocked(NodeRuntime& node, Lock& lock) {
    Engine& engine = *node.engine;
    begin_image_job(engine);
    engine.sql.own_image();
    lock.unlock();
    Result<PreparedWriteConnection> prepared = prepare_write_connection(engine, lock);
    lock.lock();
    HoldStep step("write connection opened");
    end_read_hold(node, ReadHold::image_job);
    end_image_job(engine);
    if (prepared) adopt_write_connection(engine.sql, std::move(*prepared));
    node.client_waits.applied_cond.notify_all();
    if (!engine.apply_backlog.empty() && !node_down(node)) {
        if (Status pumped = engine_pump(engine); !pumped) {
            node_fail(node, pumped.error());
        } else {
            node_pump(node);
        }
    }
    if (!prepared) return fail(prepared.error());
    return ok();
}

// The wait for the write's own slot. Success only once the applied-write
// ring holds this slot with this write's batch id. `gate_handed_on`: the
// pump passed the gate on at the commit.
Status wait_for_commit(NodeRuntime& node, Lock& lock, const ExecAnswer& answer, bool& gate_handed_on) {
    Engine& engine = *node.engine;
    if (answer.replayed || answer.slot == 0) return ok();
    if (engine.standalone) {
        platform::check_failpoint(platform::failpoint::kBeforeClientReply);
        return ok();
    }
    const uint64_t slot = answer.slot;
    const BatchId batch_id = engine.in_flight.active && engine.in_flight.slot == slot
                                 ? engine.in_flight.batch_id
                                 : engine.applied.last_write_batch_id;
    node_pump(node);
    if (engine.in_flight.active && engine.in_flight.slot == slot) {
        CommitWaiter waiter;
        waiter.batch_id = batch_id;
        waiter.slot = slot;
        node.client_waits.commit_waiter = &waiter;
        node_pump(node);
        Status committed = wait_write_committed(node, waiter, lock, node.tick);
        if (node.client_waits.commit_waiter == &waiter) node.client_waits.commit_waiter = nullptr;
        gate_handed_on = waiter.gate_handed_on;
        QV_TRY(committed);
        platform::check_failpoint(platform::failpoint::kBeforeClientReply);
        return ok();
    }
    if (!ring_holds(engine, slot, batch_id)) return fail(Error::Ambiguous);
    platform::check_failpoint(platform::failpoint::kBeforeClientReply);
    return ok();
}

}  // namespace

std::expected<ExecAnswer, ClientWriteFailure> run_client_write(NodeRuntime& node, const ClientWriteWork& work) {
    Lock lock(node.mutex);
    const uint64_t t0 = node.tick;
    if (node_down(node)) return failure_without_gate(Error::Unavailable);
    if (Status gate = acquire_write_gate(node, lock, t0); !gate) return failure_without_gate(gate.error());
    auto give_up = [&](Error error) {
        Failure f = failure(node, error);
        release_write_gate(node);
        return f;
    };
    if (node_down(node)) return give_up(Error::Unavailable);
    Engine& engine = *node.engine;
    if (!paxos_is_leader(*engine.core)) return give_up(Error::NotLeader);
    if (engine.sealed() || core_sealed(*engine.core)) return give_up(Error::LogSealed);
    if (Status caught_up = wait_leader_caught_up(node, lock, t0, true); !caught_up) return give_up(caught_up.error());
    if (!engine.capabilities.serves_writes) return give_up(Error::Unavailable);
    if (!engine.sql.connection_open()) {
        if (!open_write_connection_unlocked(node, lock)) return give_up(Error::Unavailable);
        // Entries decided while it opened are applied first.
        if (Status caught_up = wait_leader_caught_up(node, lock, t0, true); !caught_up) return give_up(caught_up.error());
    }
    engine.sql.last_sql_error.clear();
    // The gate keeps other client writes out; the engine lets the mutex go
    // while the write's statements run and its payload is stored.
    engine.write_hooks = {[&] { lock.unlock(); }, [&] { lock.lock(); },
                          [&](const Digest& hash, std::span<const uint8_t> bytes) {
                              send_payload_early(node, hash, bytes);
                          },
                          [&] { return bool(wait_leader_caught_up(node, lock, t0, false)); }};
    Result<ExecAnswer> answer = work(engine);
    engine.write_hooks = {};
    // Reads wait for the write to be proposed or dropped.
    if (node.client_waits.applied_waiters != 0) node.client_waits.applied_cond.notify_all();
    if (!answer) {
        Failure f = failure(node, answer.error());
        if (engine.failed) node_fail(node, answer.error());
        // Work put off while the write ran (a membership change, the
        // collection of payloads) goes on now, and so does the rebuild a
        // write that failed after its commit leaves due: the pump starts it
        // once no read runs.
        if (!node.failed) node_pump(node);
        release_write_gate(node);
        return f;
    }
    bool gate_handed_on = false;
    if (Status committed = wait_for_commit(node, lock, *answer, gate_handed_on); !committed)
        return give_up(committed.error());
    if (!gate_handed_on) release_write_gate(node);
    return *answer;
}

Status write_client_write_failure(NodeRuntime& node, const ClientWriteFailure& failure, AnswerWriter& writer) {
    return write_node_error(node, failure.error, failure.sql_message, writer);
}

Result<bool> ensure_meta_schema(NodeRuntime& node, AnswerWriter& writer) {
    {
        std::lock_guard lock(node.mutex);
        if (node.engine && !node_down(node)) {
            // Every applied write stored its batch id in the meta table: the
            // tables are there, and a write running now need not be queued
            // behind.
            if (node.engine->applied.last_write_slot != 0) return true;
        }
    }
    // Otherwise the write below looks on the write connection, which it
    // opens without the node mutex, and creates the tables only when missing.
    auto created = run_client_write(node, [](Engine& engine) -> Result<ExecAnswer> {
        QV_ASSIGN_OR_RETURN(WriteOutcome outcome, create_meta_schema(engine));
        ExecAnswer answer;
        answer.slot = outcome.slot;
        return answer;
    });
    if (created) return true;
    QV_TRY(write_client_write_failure(node, created.error(), writer));
    return false;
}

}  // namespace qv
