/*
 * Handlers for ops that do not write through the gate or run a client's SQL. Each takes the node
 * mutex through Lock, reads engine state under it, and releases it before slow work or before a
 * failure answer. write_op_failure copies the SQL message while the mutex is still held, then
 * unlocks. handle_wait parks a stack WaitWaiter on client_waits.op_waiters and sleeps on its
 * condition variable. handle_anchor and handle_integrity coordinate with running reads through the
 * read pool and begin_pooled_read. handle_hash lets only one scratch copy run at a time, using
 * client_waits.content_hashing, which it clears on every path after setting it.
 */
#include "client/server/other_ops.h"

#include <mutex>
#include <optional>
#include <string>

#include "client/server/answers.h"
#include "client/server/node_answers.h"
#include "client/server/scratch_image.h"
#include "client/server/status_answer.h"
#include "engine/maintenance/integrity_check.h"
#include "engine/maintenance/snapshot.h"
#include "engine/sql/read_query_engine.h"
#include "engine/store/database_id.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry_format.h"
#include "node/pump/image_worker.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "platform/failpoint.h"
#include "util/hex.h"

namespace qv {

namespace {

using Lock = std::unique_lock<NodeMutex>;

// The wait budget when the request has no timeout_ms: 10'000 ms.
constexpr uint64_t kDefaultWaitMs = 10'000;

// Called only with the node mutex held, so the slots, the leader and the configuration id all
// describe the same moment.
Status write_wait_answer(NodeRuntime& node, AnswerWriter& writer) {
    const PaxosCore& core = *node.engine->core;
    QV_TRY(writer.append("{\"ok\":true,\"applied_slot\":"));
    QV_TRY(writer.append_u64(node.engine->applied.applied_slot));
    QV_TRY(writer.append(",\"decided_slot\":"));
    QV_TRY(writer.append_u64(core.decided_slot));
    QV_TRY(writer.append(",\"leader\":"));
    QV_TRY(core.leader_known ? writer.append_u64(core.leader) : writer.append("null"));
    QV_TRY(writer.append(",\"configuration_id\":"));
    QV_TRY(writer.append_u64(node.engine->configuration_id));
    return writer.append("}");
}

// Target slot 7 holds once applied_slot is 7 or more; at 6 the wait goes on. When leader is
// wanted, a known leader is also required. The default target of 0 with leader false holds at
// once.
bool wait_condition_holds(const NodeRuntime& node, const WaitWaiter& waiter) {
    return node.engine->applied.applied_slot >= waiter.target_slot &&
           (!waiter.leader_wanted || node.engine->core->leader_known);
}

Status unavailable(AnswerWriter& writer, std::string_view message) {
    return write_error_answer(writer, ClientErrorCode::Unavailable, message);
}

// Node mutex held, released here: a failed op answers from the table that
// writes and reads answer with, so a running or undecided write and a state
// transfer ask the client to retry, as a read does.
Status write_op_failure(NodeRuntime& node, Lock& lock, Error error, AnswerWriter& writer) {
    // The message is copied before unlocking, while the failure's saved error is still this
    // request's. write_node_error takes the mutex itself through NodeLeaderLookup, so it must run
    // only after the unlock.
    const LastSqlError message = capture_sql_message(node);
    lock.unlock();
    return write_node_error(node, error, message, writer);
}

// The key text carries its own leading brace or comma and its colon. The digest is written as hex
// between quotes.
Status write_hex_key(AnswerWriter& writer, std::string_view key, const Digest& digest) {
    QV_TRY(writer.append(key));
    QV_TRY(writer.append("\""));
    QV_TRY(writer.append(hex_bytes_in_order(digest)));
    return writer.append("\"");
}

}  // namespace

// The waiter lives on this stack frame. Every exit after push_back first takes it off op_waiters,
// except the done case, where a retiring node has already removed it.
Status handle_wait(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    WaitWaiter waiter;
    waiter.target_slot = request.applied.value_or(0);
    waiter.leader_wanted = request.leader.value_or(false);
    const uint64_t budget = request.timeout_ms.value_or(kDefaultWaitMs);
    Lock lock(node.mutex);
    if (node_down(node)) return unavailable(writer, "node unavailable");
    if (wait_condition_holds(node, waiter)) return write_wait_answer(node, writer);
    // t0 is in ticks; client_wait_elapsed_ms turns the ticks since t0 into milliseconds for
    // comparison with the budget.
    const uint64_t t0 = node.tick;
    node.client_waits.op_waiters.push_back(&waiter);
    for (;;) {
        if (node_down(node)) {
            remove_wait_waiter(node, &waiter);
            return unavailable(writer, "node unavailable");
        }
        if (wait_condition_holds(node, waiter)) {
            remove_wait_waiter(node, &waiter);
            return write_wait_answer(node, writer);
        }
        // Released by a retiring node: off the list, nothing wakes it again.
        if (waiter.done) return unavailable(writer, "node unavailable");
        if (client_wait_elapsed_ms(node, t0) >= budget) {
            remove_wait_waiter(node, &waiter);
            return write_error_answer(writer, ClientErrorCode::Timeout, "condition not reached");
        }
        // The mutex is released while blocked and taken again before the loop checks everything
        // once more. A spurious wake only re-runs those checks.
        waiter.cond.wait(lock);
    }
}

// The fold empties the WAL, which no read may still be in: new reads are
// held back and the running ones waited for without the mutex. The fold
// and the sync of the image then run on the image worker, as a due
// checkpoint's do, and the anchor waits for them without the mutex.
Status handle_anchor(NodeRuntime& node, AnswerWriter& writer) {
    Lock lock(node.mutex);
    if (node.failed) return unavailable(writer, "node failed");
    Engine& engine = *node.engine;
    const uint64_t t0 = node.tick;
    // wait_reads_idle holds new reads back under ReadHold::anchor. An Unavailable result answers
    // unavailable; any other error answers retry.
    if (Status idle = wait_reads_idle(node, lock, ReadHold::anchor, t0); !idle) {
        if (idle.error() == Error::Unavailable) return unavailable(writer, "node unavailable");
        lock.unlock();
        return write_error_answer(writer, ClientErrorCode::Retry, "running reads hold the image");
    }
    std::optional<uint64_t> job_slot;
    Status anchored = ok();
    {
        HoldStep step("anchor");
        // snapshot_prepare may return no plan. Then no job runs, and the answer reports the
        // current durable_state_slot.
        Result<std::optional<SnapshotPlan>> plan = snapshot_prepare(engine);
        if (!plan) {
            anchored = fail(plan.error());
        } else if (*plan) {
            // The bool says whether the job went to the image worker. Only then is there a barrier
            // slot to wait for.
            Result<bool> on_worker = take_snapshot(node, **plan);
            if (!on_worker)
                anchored = fail(on_worker.error());
            else if (*on_worker)
                job_slot = (*plan)->barrier.applied_slot;
        }
        // The job holds the reads while the WAL folds.
        end_read_hold(node, ReadHold::anchor);
    }
    if (!anchored) {
        // An engine failure also fails the node before the answer is written.
        if (engine.failed) node_fail(node, anchored.error());
        return write_op_failure(node, lock, anchored.error(), writer);
    }
    // The give-up test counts from t0, so the time spent waiting for reads is included. If the job
    // is not finished in time, a downed node answers unavailable and otherwise the client is told
    // to retry.
    if (job_slot && !wait_snapshot_job(node, lock, *job_slot,
                                       [&] { return client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs; })) {
        if (node_down(node)) return unavailable(writer, "node unavailable");
        lock.unlock();
        return write_error_answer(writer, ClientErrorCode::Retry, "the anchor is still being taken");
    }
    QV_TRY(writer.append("{\"ok\":true,\"durable_state_slot\":"));
    QV_TRY(writer.append_u64(engine.applied.durable_state_slot));
    return writer.append("}");
}

// Fixes the integrity plan and the image snapshot in one hold of the mutex, runs the SQLite check
// and the journal walk without it, then takes the mutex again only if the walk found entries
// missing.
Status handle_integrity(NodeRuntime& node, AnswerWriter& writer) {
    Engine& engine = *node.engine;
    LastSqlError sql_error;
    ReadConnection connection;
    // Opened before the mutex is taken when the pool has no idle
    // connection: opening one waits on SQLite's process-wide locks, which a
    // running read may keep.
    SpareConnection spare;
    std::optional<IntegrityPlan> plan;
    std::optional<uint64_t> t0;
    // Deferred so that a spare connection can be opened before the mutex is first taken.
    Lock lock(node.mutex, std::defer_lock);
    for (;;) {
        std::optional<Error> unopened;
        if (!spare.connection) {
            Result<SpareConnection> opened = open_read_spare(engine, sql_error);
            if (opened) {
                spare = std::move(*opened);
            } else {
                unopened = opened.error();
            }
        }
        lock.lock();
        // t0 is set in the first round only, so the budget covers every retry.
        if (!t0) t0 = node.tick;
        std::optional<HoldStep> step(std::in_place, "integrity plan");
        // let_go ends the HoldStep before unlocking. refuse does the same, then answers through
        // write_op_failure, which does the unlock.
        auto let_go = [&] {
            step.reset();
            lock.unlock();
        };
        auto refuse = [&](Error error) {
            step.reset();
            return write_op_failure(node, lock, error, writer);
        };
        // As for a read: no snapshot while the image may hold a write not
        // decided yet, or one an image job is changing.
        if (undecided_write_visible(engine) || engine.image_busy) return refuse(Error::WriteInFlight);
        Result<IntegrityPlan> planned = plan_integrity_check(engine);
        if (!planned) return refuse(planned.error());
        // The plan and the snapshot are taken in one hold of the mutex.
        if (planned->has_image) {
            Result<bool> begun = begin_pooled_read(engine, connection, spare, sql_error);
            if (begun && !*begun) {
                // No idle connection, and the spare (if any) was opened
                // before the image last changed: open another and start over.
                if (unopened) {
                    // If the spare could not be opened, its open error becomes the failure instead
                    // of another round.
                    begun = fail(*unopened);
                } else if (client_wait_elapsed_ms(node, *t0) > kClientWaitBudgetMs) {
                    let_go();
                    return write_error_answer(writer, ClientErrorCode::Retry,
                                              "the image kept changing while a connection opened");
                } else {
                    let_go();
                    // The next round opens a fresh spare without the mutex, then locks again.
                    continue;
                }
            }
            if (!begun) {
                let_go();
                return write_node_error(node, begun.error(), sql_error, writer);
            }
        }
        plan = std::move(*planned);
        let_go();
        break;
    }

    IntegrityReport report;
    // With no image there is nothing to check, and sqlite_ok takes the plan's no_image_ok.
    report.sqlite_ok = plan->has_image ? image_passes_integrity_check(connection.get()) : plan->no_image_ok;
    // The connection goes back to the pool before the walk, which needs only the plan.
    connection.release();
    const IntegrityWalk walk = walk_integrity(*plan);
    // Missing entries may mean the journal was reclaimed while the walk ran. That is looked up
    // under the mutex and answered as retry; otherwise the walk's results stand.
    if (walk.missing) {
        bool overtaken = false;
        {
            lock.lock();
            HoldStep finish("integrity end");
            overtaken = integrity_walk_overtaken(engine, *plan);
        }
        // The inner scope ends the HoldStep before this unlock.
        lock.unlock();
        if (overtaken)
            return write_error_answer(writer, ClientErrorCode::Retry, "the journal was reclaimed during the check");
    }
    report.chain_ok = walk.chain_ok;
    report.payloads_ok = walk.payloads_ok;
    QV_TRY(writer.append("{\"ok\":"));
    QV_TRY(writer.append_bool(report.all_ok()));
    QV_TRY(writer.append(",\"sqlite_ok\":"));
    QV_TRY(writer.append_bool(report.sqlite_ok));
    QV_TRY(writer.append(",\"chain_ok\":"));
    QV_TRY(writer.append_bool(report.chain_ok));
    QV_TRY(writer.append(",\"payloads_ok\":"));
    QV_TRY(writer.append_bool(report.payloads_ok));
    return writer.append("}");
}

Status handle_hash(NodeRuntime& node, AnswerWriter& writer) {
    Lock lock(node.mutex);
    std::optional<HoldStep> step(std::in_place, "hash snapshot");
    ClientWaits& waits = node.client_waits;
    // One copy under the node's one hash name at a time.
    if (waits.content_hashing) {
        step.reset();
        lock.unlock();
        return write_error_answer(writer, ClientErrorCode::Retry, "another content hash is running");
    }
    waits.content_hashing = true;
    Engine& engine = *node.engine;
    // Node 3 uses ".content-hash-3.db". Since the name is fixed per node, the flag allows only one
    // copy under it at a time.
    const std::string name = ".content-hash-" + std::to_string(node.settings.node_id) + ".db";
    // The chain and slot the copy's snapshot holds, read as it is fixed.
    Digest chain{};
    uint64_t applied_slot = 0;
    LastSqlError sql_error;
    // The callback runs when the copy's snapshot is fixed. It records the chain head and applied
    // slot that the snapshot holds, then releases the mutex so the copy runs without it.
    Result<ScratchImage> image = make_scratch_image(
        engine, name, sql_error,
        [&] {
            chain = engine.applied.chain_head;
            applied_slot = engine.applied.applied_slot;
            step.reset();
            lock.unlock();
        },
        node_mutex_aside(node, lock, step, "hash snapshot", node.tick));
    Digest content{};
    if (image) {
        content = image->digest;
        discard_scratch_image(*image);
    }
    {
        // The flag is cleared under the mutex whether or not the copy succeeded, so later hashes
        // are not refused for good.
        lock.lock();
        HoldStep finish("hash end");
        waits.content_hashing = false;
    }
    lock.unlock();
    // Answered only after the flag is cleared, with the SQL error collected during the copy.
    if (!image) return write_node_error(node, image.error(), sql_error, writer);
    QV_TRY(write_hex_key(writer, "{\"ok\":true,\"chain\":", chain));
    QV_TRY(write_hex_key(writer, ",\"content\":", content));
    QV_TRY(writer.append(",\"applied_slot\":"));
    QV_TRY(writer.append_u64(applied_slot));
    return writer.append("}");
}

Status handle_membership(NodeRuntime& node, AnswerWriter& writer) {
    // The mutex is held for the whole answer, including the pending-operation file read. Read
    // errors are returned with nothing written.
    std::lock_guard lock(node.mutex);
    Engine& engine = *node.engine;
    if (!engine.registry)
        return write_error_answer(writer, ClientErrorCode::NoRegistry,
                                  "this node keeps flag-fixed membership and no decided registry");
    const Registry& registry = *engine.registry;
    // The digest covers the registry's encoded form.
    const Digest digest = sha256({registry_encode(registry)});
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending,
                        read_pending_operation(engine.data_dir.fs(), engine.data_dir.root()));
    QV_ASSIGN_OR_RETURN(std::string_view phase, membership_phase_name(node));
    QV_TRY(writer.append("{\"ok\":true,\"database_id\":\""));
    QV_TRY(writer.append(database_id_text(registry.database_id)));
    QV_TRY(writer.append("\",\"configuration_id\":"));
    QV_TRY(writer.append_u64(registry.configuration_id));
    QV_TRY(writer.append(",\"source\":\"decided\""));
    QV_TRY(write_hex_key(writer, ",\"registry_digest\":", digest));
    QV_TRY(writer.append(",\"highest_allocated_node_id\":"));
    QV_TRY(writer.append_u64(registry.highest_allocated_node_id));
    QV_TRY(writer.append(",\"phase\":\""));
    QV_TRY(writer.append(phase));
    QV_TRY(writer.append("\",\"quorum_available\":"));
    // A failed node always reports quorum_available as false.
    QV_TRY(writer.append_bool(!node.failed && quorum_available(node)));
    QV_TRY(writer.append(",\"installation_state\":\""));
    QV_TRY(writer.append(installation_state_name(node)));
    QV_TRY(writer.append("\",\"operation_id\":"));
    // operation_id is null when there is no pending operation.
    QV_TRY(pending ? writer.append_u64(pending->args.operation_id) : writer.append("null"));
    QV_TRY(writer.append(",\"installation_error\":"));
    QV_TRY(node.install_error == Error::None ? writer.append("null") : writer.append_string(error_name(node.install_error)));
    QV_TRY(writer.append(",\"nodes\":["));
    bool first = true;
    // Every member after the first is preceded by a comma.
    for (const RegistryMember& member : registry.member_list()) {
        if (!first) QV_TRY(writer.append(","));
        first = false;
        QV_TRY(writer.append("{\"id\":"));
        QV_TRY(writer.append_u64(member.node_id));
        QV_TRY(writer.append(",\"role\":\""));
        QV_TRY(writer.append(node_role_name(member.role)));
        QV_TRY(writer.append("\",\"endpoint\":"));
        QV_TRY(writer.append_string(member.endpoint.view()));
        QV_TRY(writer.append("}"));
    }
    return writer.append("]}");
}

Status handle_failpoint(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    if (!node.settings.failpoints_enabled)
        return write_error_answer(writer, ClientErrorCode::BadRequest, "failpoints disabled");
    // Allowed only when failpoints are enabled. The name is passed through as given.
    platform::arm_failpoint(request.name.value_or(std::string()));
    return writer.append("{\"ok\":true}");
}

Status handle_test_vote_delay(NodeRuntime& node, const ClientRequest& request, AnswerWriter& writer) {
    if (!node.settings.failpoints_enabled)
        return write_error_answer(writer, ClientErrorCode::BadRequest, "test controls disabled");
    if (!request.delay_ms) return write_error_answer(writer, ClientErrorCode::BadRequest, "delay_ms is required");
    {
        std::lock_guard lock(node.mutex);
        // Set under the mutex because the node reads vote_delay_ms under it.
        node.vote_delay_ms = *request.delay_ms;
    }
    return writer.append("{\"ok\":true}");
}

}  // namespace qv
