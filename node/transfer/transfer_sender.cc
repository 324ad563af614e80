#include "node/transfer/transfer_sender.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_pump.h"
#include "engine/maintenance/snapshot.h"
#include "engine/transfer/range_cover.h"
#include "engine/transfer/transfer_pin.h"
#include "node/pump/image_worker.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/transfer/transfer_frame_format.h"
#include "util/le.h"

namespace qv {

namespace {

// The member a transfer is for, as it asked: on the link's connection of
// then, unless it had none yet.
struct Requester {
    std::shared_ptr<PeerLink> link;
    uint64_t connections_ended = 0;
    uint64_t applied = 0;  // what it said it applied when it asked
};

// Node mutex held: the member no longer needs what this transfer would
// bring it, and whatever the transfer holds ends at once. Its connection
// ended (killed, or restarted: what was sent is lost with it), it asked
// again from a new session, or it applied by learning what a transfer
// would bring: past the pinned image (`pinned_slot`) or, before the pin,
// as far as range recovery covers. Before the pin, only what it applied
// since it asked is looked at again: the pin's waits ask this at every
// wake, and whether the journal covers a slot may take a read of it.
bool transfer_unwanted(NodeRuntime& node, const Requester& requester, uint64_t pinned_slot) {
    if (node.transfer_asked_again) return true;
    if (link_connections_ended(*requester.link) != requester.connections_ended) return true;
    if (pinned_slot != 0) return node.transfer_requester_applied >= pinned_slot;
    return node.transfer_requester_applied != requester.applied &&
           !transfer_wanted(node, node.transfer_requester_applied);
}

// Streams the pinned image; false at the first frame that cannot be built,
// that the link refuses, or once the requester no longer needs it.
bool stream_pin(NodeRuntime& node, const Requester& requester, platform::Fs& fs, const TransferPin& pin) {
    PeerLink& link = *requester.link;
    auto send = [&](LinkFrame frame) {
        return link_send_blocking(link, std::move(frame), requester.connections_ended);
    };
    if (!pin.registry_blob.empty() && pin.registry_blob.size() <= kMaxRegistryBlobFrame) {
        auto blob = registry_blob_frame(pin.barrier.configuration_id, pin.registry_blob);
        if (!blob || !send(std::move(*blob))) return false;
    }
    auto offer = transfer_offer_frame(pin.offer);
    if (!offer || !send(std::move(*offer))) return false;
    std::vector<uint8_t> buffer(kMaxTransferChunk);
    for (uint64_t offset = 0; offset < pin.offer.image_size;) {
        {
            std::lock_guard lock(node.mutex);
            if (transfer_unwanted(node, requester, pin.barrier.applied_slot)) return false;
        }
        auto n = read_transfer_pin(fs, pin, offset, buffer);
        if (!n) {
            node_log(platform::LogLevel::warning, {"transfer stream failed: ", error_name(n.error())});
            return false;
        }
        if (*n == 0) break;
        auto chunk = transfer_chunk_frame(offset, std::span<const uint8_t>(buffer.data(), *n));
        if (!chunk || !send(std::move(*chunk))) return false;
        offset += *n;
    }
    auto end = transfer_end_frame();
    return end && send(std::move(*end));
}

// Write gate and read hold the pin's, the pool idle: the fold and the sync
// of the image on the image worker, waited for without the mutex, so that
// the pin then finds the image durable at the applied slot. True: go on
// to the pin (without a worker it snapshots in place, as does a follower
// that applied more meanwhile). False: the job failed short of its slot,
// another job took the image after it, or `give_up` said so first.
Result<bool> snapshot_on_worker(NodeRuntime& node, std::unique_lock<NodeMutex>& lock,
                                const std::function<bool()>& give_up) {
    Engine& engine = *node.engine;
    if (!image_worker_ready(node)) return true;
    std::optional<SnapshotPlan> plan;
    bool on_worker = false;
    {
        HoldStep step("transfer pin snapshot");
        QV_ASSIGN_OR_RETURN(plan, snapshot_prepare(engine));
        if (!plan) return true;
        QV_ASSIGN_OR_RETURN(on_worker, take_snapshot(node, *plan));
    }
    if (on_worker && !wait_snapshot_job(node, lock, plan->barrier.applied_slot, give_up)) {
        if (node_down(node)) return fail(Error::Unavailable);
        return false;
    }
    return !engine.image_busy && engine.sql.read_pool.idle_or_hold(ReadHold::transfer_pin);
}

// Leaves the mutex while the pin's files are made: their creation syncs
// the directory, and the connection's open takes SQLite's process-wide
// locks, which a client's read may keep.
Status prepare_aside(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, TransferPin& pin) {
    Engine& engine = *node.engine;
    const TransferPinSource source = transfer_pin_source(engine);
    platform::Fs& fs = *engine.fs;
    const platform::Dir root = engine.data_dir.root();
    lock.unlock();
    Status prepared = prepare_transfer_pin(fs, root, source, pin);
    lock.lock();
    if (node_down(node)) return fail(Error::Unavailable);
    return prepared;
}

// A pin's rounds: each prepares (when what it prepared no longer holds),
// holds reads, takes the gate, snapshots and begins. The first round lets
// applies go on; once an apply undid one, the pages of later ones stay out
// of current.db (Engine::pages_wait_for_pin), so that a round is then
// undone only by what comes seldom: a rebuild, an install, a change of
// registry, an image job that started between the pin's waits. The pin
// gives up after kPinRounds rounds, or once its waits took a client op's
// budget (kClientWaitBudgetMs, in ticks from its start); the requester
// asks again.
constexpr uint32_t kPinRounds = 3;

// A pin's bounds, looked at in each of its waits, which the ticks wake:
// its budget from tick `t0`, and its requester's need of it.
struct PinBounds {
    NodeRuntime& node;
    const Requester& requester;
    uint64_t t0;

    bool over_budget() const { return client_wait_elapsed_ms(node, t0) > kClientWaitBudgetMs; }
    bool unwanted() const { return transfer_unwanted(node, requester, 0); }
    std::function<bool()> give_up() const {
        return [this] { return over_budget() || unwanted(); };
    }
};

// Waits until no image job runs and no rebuild is due (the snapshot would
// refuse; the pump starts the rebuild once reads are idle): a job's end
// pumps, which wakes the waiters, and so do the ticks.
Status wait_image_settled(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, const PinBounds& bounds) {
    const Engine& engine = *node.engine;
    auto settled = [&] { return !engine.image_busy && !engine.needs_rebuild; };
    wait_applied(node.client_waits, lock,
                 [&] { return settled() || node_down(node) || bounds.over_budget() || bounds.unwanted(); });
    if (node_down(node)) return fail(Error::Unavailable);
    if (bounds.unwanted()) return fail(Error::Canceled);
    if (!settled()) return fail(Error::Timeout);
    return ok();
}

// One round. The pin's snapshot folds the WAL, which no read may still be
// in, and needs the write connection, which a client write holds without
// the mutex; neither is waited for with the mutex or the gate held. The
// pin's files are made first, without the mutex, and made again in the
// next round if current.db changed behind SQLite's back meanwhile. New
// reads are then held back until the running ones are done, and the pin
// queues at the write gate (refused, the requester would only ask again
// much later, and under steady writes never get in) and takes its turn
// between writes: the gate stays the pin's while the worker folds and
// syncs the image, as a due checkpoint's does. True once begun; false when
// something undid the round.
Result<bool> pin_round(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, const PinBounds& bounds,
                       TransferPin& pin) {
    Engine& engine = *node.engine;
    const std::function<bool()> give_up = bounds.give_up();
    QV_TRY(wait_image_settled(node, lock, bounds));
    if (!transfer_pin_prepared(engine, pin)) {
        QV_TRY(prepare_aside(node, lock, pin));
        QV_TRY(wait_image_settled(node, lock, bounds));
        if (!transfer_pin_prepared(engine, pin)) return false;
    }
    auto undone = [&] { return engine.image_busy || engine.needs_rebuild || !transfer_pin_prepared(engine, pin); };
    QV_TRY(wait_reads_idle(node, lock, ReadHold::transfer_pin, bounds.t0, give_up));
    if (undone()) return false;
    QV_TRY(acquire_write_gate(node, lock, bounds.t0, give_up));
    Result<bool> snapshotted = false;
    if (bounds.unwanted()) {
        snapshotted = fail(Error::Canceled);
    } else if (!undone() && engine.sql.read_pool.idle_or_hold(ReadHold::transfer_pin)) {
        snapshotted = snapshot_on_worker(node, lock, give_up);
    }
    Status begun = ok();
    if (!snapshotted) {
        begun = fail(snapshotted.error());
    } else if (*snapshotted && transfer_pin_prepared(engine, pin)) {
        HoldStep step("transfer pin");
        node_log(platform::LogLevel::info, {"node ", std::to_string(node.settings.node_id),
                                            ": pinning transfer image for peer ",
                                            std::to_string(bounds.requester.link->peer_id)});
        begun = begin_transfer_pin(engine, pin);
    } else {
        snapshotted = false;
    }
    release_write_gate(node);
    QV_TRY(begun);
    return *snapshotted;
}

// Each round starts without the read hold: reads are held only from the
// wait for them to the begin.
Status pin_rounds(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, const Requester& requester,
                  TransferPin& pin) {
    const PinBounds bounds{node, requester, node.tick};
    for (uint32_t round = 1; round <= kPinRounds; round++) {
        end_read_hold(node, ReadHold::transfer_pin);
        if (bounds.unwanted()) return fail(Error::Canceled);
        if (round > 1) node.engine->pages_wait_for_pin = true;
        QV_ASSIGN_OR_RETURN(bool begun, pin_round(node, lock, bounds, pin));
        if (begun) return ok();
    }
    return fail(Error::StateUnavailable);
}

// However the rounds end, the read hold ends, and the applies the pin kept
// back go in (once begun, as any apply during the copy: marked for the
// rebuild after it).
Status pin_between_writes(NodeRuntime& node, std::unique_lock<NodeMutex>& lock, const Requester& requester,
                          TransferPin& pin) {
    Status pinned = pin_rounds(node, lock, requester, pin);
    end_read_hold(node, ReadHold::transfer_pin);
    Engine& engine = *node.engine;
    if (engine.pages_wait_for_pin) {
        engine.pages_wait_for_pin = false;
        if (!engine.apply_backlog.empty() && !node_down(node)) {
            HoldStep step("applies after the pin");
            if (Status pumped = engine_pump(engine); !pumped) {
                node_fail(node, pumped.error());
            } else {
                node_pump(node);
            }
        }
    }
    return pinned;
}

void log_unwanted(const NodeRuntime& node, uint32_t peer) {
    node_log(platform::LogLevel::info, {"node ", std::to_string(node.settings.node_id), ": transfer for peer ",
                                        std::to_string(peer), " ended: the member no longer needs it"});
}

// The worker's body: the pin, taken at the write gate, its copy and its
// stream, then the node free for the next transfer.
void serve_transfer(NodeRuntime& node, const Requester& requester) {
    const uint32_t peer = requester.link->peer_id;
    TransferPin pin;
    Status begun = ok();
    platform::Fs* fs = nullptr;
    platform::Dir root;
    {
        std::unique_lock lock(node.mutex);
        fs = node.engine->fs;
        root = node.engine->data_dir.root();
        begun = pin_between_writes(node, lock, requester, pin);
    }
    Status copied = ok();
    bool unwanted = false;
    if (begun) {
        // Consensus goes on while the image is copied: the engine keeps
        // everything that would rewrite current.db away until the pin ends.
        copied = copy_transfer_pin(*fs, pin);
        std::lock_guard lock(node.mutex);
        end_transfer_pin(*node.engine, pin);
        unwanted = transfer_unwanted(node, requester, pin.barrier.applied_slot);
    }
    if (unwanted || (!begun && begun.error() == Error::Canceled)) {
        log_unwanted(node, peer);
    } else if (!begun || !copied) {
        node_log(platform::LogLevel::warning,
                 {"transfer pin failed: ", error_name(begun ? copied.error() : begun.error())});
    } else if (!stream_pin(node, requester, *fs, pin)) {
        std::lock_guard lock(node.mutex);
        if (transfer_unwanted(node, requester, pin.barrier.applied_slot)) log_unwanted(node, peer);
    }
    // Prepared or begun, the pin's files go.
    release_transfer_pin(*fs, root, pin);
    std::lock_guard lock(node.mutex);
    node.transfer_serving = 0;
}

}  // namespace

bool transfer_wanted(const NodeRuntime& node, uint64_t requester_applied) {
    const Engine& e = *node.engine;
    if (!e.capabilities.has_local_store) return false;
    if (requester_applied == 0 && e.configuration_id > 1) return true;
    if (requester_applied + 1 < e.journal->first_retained_slot()) return true;
    // A journal that begins low enough may still lack the slots an image
    // installed here brought: ranges asked of this member would never come.
    return requester_applied < e.applied.applied_slot && !journal_holds_next_commit(e, requester_applied);
}

FrameOutcome serve_transfer_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload,
                                    uint64_t session) {
    if (payload.size() != 8) return FrameOutcome::ignored;
    const uint64_t requester_applied = get_u64(payload.data());
    const std::string own = std::to_string(node.settings.node_id);
    const std::string peer = std::to_string(sender);
    platform::Thread finished;
    {
        std::lock_guard lock(node.mutex);
        std::shared_ptr<PeerLink> link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
        if (node.transfer_serving == sender) {
            // The member served asks again: from the same session, its
            // wait for the offer ran out, and what it says it applied may
            // end the transfer; from a new one, it restarted, and what
            // was pinned and sent for it went with the old one. Either
            // way it asks again once the running transfer ended.
            node.transfer_requester_applied = std::max(node.transfer_requester_applied, requester_applied);
            if (session != node.transfer_session) node.transfer_asked_again = true;
            node_log(platform::LogLevel::info, {"node ", own, ": declining transfer for peer ", peer,
                                                ": one for it runs; it asks again"});
            return FrameOutcome::handled;
        }
        if (!transfer_wanted(node, requester_applied)) {
            node_log(platform::LogLevel::info,
                     {"node ", own, ": declining transfer for peer ", peer, "; range recovery covers it"});
            return FrameOutcome::handled;
        }
        // Checked under the mutex the stop sets it under: no worker starts
        // after the stop has joined the last one.
        if (node_down(node)) return FrameOutcome::handled;
        if (node.transfer_serving != 0) {
            node_log(platform::LogLevel::warning, {"node ", own, ": declining transfer for peer ", peer,
                                                   ": busy with a transfer to peer ",
                                                   std::to_string(node.transfer_serving), "; it asks again"});
            return FrameOutcome::handled;
        }
        finished = std::move(node.transfer_worker);
        Requester requester{link, link_connections_ended(*link), requester_applied};
        auto worker = platform::Thread::spawn([&node, requester] { serve_transfer(node, requester); });
        if (!worker) {
            node_log(platform::LogLevel::warning, {"transfer for peer ", peer, " failed: ", error_name(worker.error())});
        } else {
            node.transfer_worker = std::move(*worker);
            node.transfer_serving = sender;
            node.transfer_session = session;
            node.transfer_asked_again = false;
            node.transfer_requester_applied = requester_applied;
        }
    }
    // The previous worker cleared `transfer_serving` as its last step.
    finished.join();
    return FrameOutcome::handled;
}

}  // namespace qv
