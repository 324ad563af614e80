#include "node/pump/reclamation_worker.h"

#include <mutex>
#include <utility>

#include "engine/maintenance/reclamation.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

void log_reclamation_failed(Error error) {
    node_log(platform::LogLevel::warning, {"reclamation failed: ", error_name(error)});
}

void worker_loop(NodeRuntime& node) {
    std::unique_lock lock(node.mutex);
    Engine& engine = *node.engine;
    JournalWriter& journal = *engine.journal;
    for (;;) {
        node.reclamation_cond.wait(lock, [&] { return node.reclamation_plan || node.shutting_down.load(); });
        // A pass handed over is finished even when the node stops: cut
        // short, it gives its segments back to the writer's list.
        if (!node.reclamation_plan) return;
        ReclamationPlan plan = std::move(*node.reclamation_plan);
        node.reclamation_plan.reset();
        lock.unlock();
        ReclamationOutcome outcome =
            carry_out_reclamation(journal, engine.payloads, plan, [&node] { return node.shutting_down.load(); });
        lock.lock();
        node.reclamation_running = false;
        if (Status finished = finish_reclamation(engine, plan, outcome); !finished)
            log_reclamation_failed(finished.error());
    }
}

}  // namespace

void start_reclamation_worker(NodeRuntime& node) {
    // Checked under the mutex the stop sets it under: no worker starts
    // after the stop has taken the last one to join.
    if (node.reclamation_worker.joinable() || node.shutting_down.load()) return;
    auto worker = platform::Thread::spawn([&node] { worker_loop(node); });
    if (!worker) {
        node_log(platform::LogLevel::warning, {"reclamation worker failed to start: ", error_name(worker.error())});
        return;
    }
    node.reclamation_worker = std::move(*worker);
    node.engine->reclaims_apart = true;
}

void start_reclamation(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (node.reclamation_running || node.shutting_down.load()) return;
    if (!node.reclamation_worker.joinable()) {
        if (Status reclaimed = reclaim_storage(engine); !reclaimed) log_reclamation_failed(reclaimed.error());
        return;
    }
    auto plan = plan_reclamation(engine);
    if (!plan) {
        log_reclamation_failed(plan.error());
        return;
    }
    if (!*plan) return;
    node.reclamation_plan = std::move(*plan);
    node.reclamation_running = true;
    node.reclamation_cond.notify_all();
}

}  // namespace qv
