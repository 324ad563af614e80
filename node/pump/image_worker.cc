/*
 * Runs image work on one worker thread that waits on image_cond for a single pending slot,
 * node.image_job. Starters, called with the node mutex held, mark the image busy or take the
 * engine's due pages, then store a closure in that slot. The worker runs the closure holding the
 * mutex. Each job releases the mutex for its long step, retakes it to finish, and ends through
 * after_job, which wakes waiters and pumps the node. Without a ready worker, take_snapshot does
 * the work in place.
 */
#include "node/pump/image_worker.h"

#include <memory>
#include <mutex>
#include <utility>

#include "engine/engine_pump.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"

namespace qv {

namespace {

using Lock = std::unique_lock<NodeMutex>;

// The mutex is held except while waiting and while a job has unlocked it. Shutdown wins over a
// pending job: a job still in the slot when shutting_down is set never runs.
void worker_loop(NodeRuntime& node) {
    Lock lock(node.mutex);
    for (;;) {
        node.image_cond.wait(lock, [&] { return node.image_job || node.shutting_down.load(); });
        if (node.shutting_down.load()) return;
        auto job = std::move(node.image_job);
        // The slot is cleared before the job runs, because the job's pump may hand over the next
        // job, which must not be wiped afterwards.
        node.image_job = nullptr;
        job(lock);
    }
}

// Reads held for the job go on, and the node takes up what waited for it.
void after_job(NodeRuntime& node, const Status& finished) {
    // Waiters are woken before the outcome is checked, so those on applied_cond recheck even when
    // the job failed.
    node.client_waits.applied_cond.notify_all();
    if (!finished) {
        node_fail(node, finished.error());
        return;
    }
    // A node that failed while the job ran gets no pump.
    if (node.failed) return;
    if (Status pumped = engine_pump(*node.engine); !pumped) {
        node_fail(node, pumped.error());
        return;
    }
    node_pump(node);
}

void run_pages_job(NodeRuntime& node, Lock& lock, const PagesJob& job) {
    // The worker is named the image's owner while it still holds the mutex, before it writes
    // without it.
    node.engine->sql.own_image();
    lock.unlock();
    Status written = write_job_pages(job);
    lock.lock();
    // The finish runs with the mutex retaken and counts as a named hold of it.
    HoldStep step("pages job end");
    after_job(node, finish_pages_job(*node.engine, job, written));
}

// `gate`: the write gate is the job's, passed on as it ends.
void run_checkpoint_job(NodeRuntime& node, Lock& lock, const SnapshotPlan& plan, bool gate) {
    Engine& engine = *node.engine;
    engine.sql.own_image();
    lock.unlock();
    Result<uint64_t> image_bytes = snapshot_image(engine, plan);
    lock.lock();
    HoldStep step("checkpoint job end");
    // The busy mark and the read hold are released before after_job, whose pump may start another
    // job.
    end_image_job(engine);
    engine.sql.read_pool.end_hold(ReadHold::image_job);
    // Only a checkpoint from start_checkpoint_job has the write gate; take_snapshot's jobs pass
    // false.
    if (gate) release_write_gate(node);
    // A checkpoint that failed part way is never recorded as taken.
    after_job(node, image_bytes ? snapshot_finish(engine, plan, *image_bytes) : Status(fail(image_bytes.error())));
}

void run_rebuild_job(NodeRuntime& node, Lock& lock, RebuildJob& job) {
    Engine& engine = *node.engine;
    engine.sql.own_image();
    lock.unlock();
    Status replayed = replay_rebuild(job);
    lock.lock();
    HoldStep step("rebuild job end");
    end_image_job(engine);
    Status finished = finish_rebuild(engine, job, replayed);
    // The rebuild's read hold outlasts finish_rebuild, so reads stay held until the replayed state
    // is taken in.
    engine.sql.read_pool.end_hold(ReadHold::rebuild);
    after_job(node, finished);
}

void hand_to_worker(NodeRuntime& node, std::function<void(Lock&)> job) {
    // The caller holds the mutex, so the worker sees the job only once the caller releases it.
    node.image_job = std::move(job);
    node.image_cond.notify_all();
}

void start_snapshot_job(NodeRuntime& node, const SnapshotPlan& plan, bool gate) {
    Engine& engine = *node.engine;
    begin_image_job(engine);
    // Reads are held only when the plan folds the WAL, but run_checkpoint_job ends the hold either
    // way.
    if (plan.fold) engine.sql.read_pool.hold(ReadHold::image_job);
    // The plan and gate are copied into the closure; node is captured by reference.
    hand_to_worker(node, [&node, plan, gate](Lock& lock) { run_checkpoint_job(node, lock, plan, gate); });
}

}  // namespace

void start_image_worker(NodeRuntime& node) {
    // Checked under the mutex the stop sets it under: no worker starts
    // after the stop has taken the last one to join.
    if (node.image_worker.joinable() || node.shutting_down.load()) return;
    // Only a node with a local store gets a worker; any other node does its image work in place.
    if (!node.engine->capabilities.has_local_store) return;
    auto worker = platform::Thread::spawn([&node] { worker_loop(node); });
    if (!worker) {
        node_log(platform::LogLevel::warning, {"image worker failed to start: ", error_name(worker.error())});
        return;
    }
    node.image_worker = std::move(*worker);
    // These flags, which send pages and rebuilds to the worker, are set only once the thread
    // exists.
    node.engine->pages_to_worker = true;
    node.engine->rebuilds_apart = true;
}

bool image_worker_ready(const NodeRuntime& node) { return node.image_worker.joinable() && !node.shutting_down.load(); }

void start_pages_job(NodeRuntime& node) {
    if (!node.engine->pages_due) return;
    // The pages are taken from the engine now, under the mutex, so the job writes a fixed set.
    hand_to_worker(node, [&node, job = take_pages_job(*node.engine)](Lock& lock) { run_pages_job(node, lock, job); });
}

void start_checkpoint_job(NodeRuntime& node, const SnapshotPlan& plan) { start_snapshot_job(node, plan, true); }

Result<bool> take_snapshot(NodeRuntime& node, const SnapshotPlan& plan) {
    if (image_worker_ready(node)) {
        start_snapshot_job(node, plan, false);
        return true;
    }
    Engine& engine = *node.engine;
    // In place, the image write and the finish both run under the node mutex.
    QV_ASSIGN_OR_RETURN(uint64_t image_bytes, snapshot_image(engine, plan));
    QV_TRY(snapshot_finish(engine, plan, image_bytes));
    return false;
}

bool wait_snapshot_job(NodeRuntime& node, Lock& lock, uint64_t slot, const std::function<bool()>& give_up) {
    const Engine& engine = *node.engine;
    wait_applied(node.client_waits, lock, [&] {
        // For example, with slot 500, if the durable state stops at 480 and image_busy clears, the
        // wait ends and the result is false.
        return engine.applied.durable_state_slot >= slot || !engine.image_busy || node_down(node) || give_up();
    });
    return engine.applied.durable_state_slot >= slot;
}

// The rebuild is planned before the image is marked busy, so a planning failure leaves the image
// free.
Status start_rebuild_job(NodeRuntime& node) {
    Engine& engine = *node.engine;
    QV_ASSIGN_OR_RETURN(RebuildJob planned, plan_rebuild(engine));
    begin_image_job(engine);
    // The shared_ptr keeps the closure copyable for std::function while run_rebuild_job gets a
    // mutable job.
    auto job = std::make_shared<RebuildJob>(std::move(planned));
    hand_to_worker(node, [&node, job](Lock& lock) { run_rebuild_job(node, lock, *job); });
    return ok();
}

}  // namespace qv
