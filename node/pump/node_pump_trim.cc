// Durable-state anchors on a schedule, the trim-anchor reports that follow
// them, and the leader's conservative trim: the journal goes only below the
// anchor that every data-holding voter has made durable.
#include <algorithm>
#include <limits>

#include "engine/maintenance/snapshot.h"
#include "engine/sql/write_path.h"
#include "engine/maintenance/trim_decision.h"
#include "node/pump/node_pump.h"
#include "node/pump/image_worker.h"
#include "node/pump/node_pump_steps.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_runtime.h"
#include "node/replication/peer_session_steps.h"
#include "platform/clock.h"
#include "transport/frame_format.h"

namespace qv {

namespace {

std::optional<uint64_t> wal_size(const Engine& engine) {
    auto info = engine.data_dir.fs().stat_at(engine.data_dir.root(), "current.db-wal");
    if (!info) return std::nullopt;
    return info->size;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Witnesses keep no data and never report an anchor, so they cannot hold
// the trim back.
bool in_trim_set(const Engine& engine, uint32_t voter) {
    if (!engine.registry) return true;
    for (const RegistryMember& m : engine.registry->member_list())
        if (m.node_id == voter) return m.role != NodeRole::Witness && m.role != NodeRole::Gateway;
    return true;
}

void store_own_report(NodeRuntime& node, const TrimAnchorReport& report) {
    Engine& engine = *node.engine;
    store_trim_anchor_report(node.trim_reports, report, engine.configuration_id, engine.voters.members());
}

}  // namespace

bool checkpoint_due(Engine& engine, uint64_t now_ns, const std::function<std::optional<uint64_t>()>& wal_bytes) {
    const AppliedState& a = engine.applied;
    if (a.durable_state_slot == 0) return a.applied_slot != 0;
    if (a.applied_slot >= saturating_add(a.durable_state_slot, kCheckpointSlotDistance)) return true;
    if (engine.anchor_time_ns == 0) {
        engine.anchor_time_ns = now_ns;
    } else if (now_ns - engine.anchor_time_ns >= kCheckpointIntervalNs) {
        return true;
    }
    std::optional<uint64_t> wal = wal_bytes();
    return wal && *wal >= kCheckpointWalBytes;
}

TrimAnchorReport own_trim_anchor_report(const NodeRuntime& node) {
    const Engine& engine = *node.engine;
    TrimAnchorReport r;
    r.node_id = engine.node_id;
    r.configuration_id = engine.configuration_id;
    if (engine.capabilities.has_local_store) {
        r.checkpoint_slot = engine.applied.durable_state_slot;
        r.digest = engine.applied.anchor_history_digest;
    }
    r.applied_slot = engine.applied.applied_slot;
    r.journal_highest_slot = engine.journal->highest_journaled_slot;
    r.journal_trim_slot = engine.trim.trim_slot;
    r.first_retained_slot = engine.journal->first_retained_slot();
    r.present = true;
    return r;
}

namespace {

// A membership change snapshots the image as it completes, but not while
// reads run. Until a checkpoint reaches the stop sign that began the
// configuration, the member has no anchor to report in it, and an idle
// cluster would never write what makes one due: the leader could trim no
// more. That checkpoint is taken at the first pump that finds reads idle.
bool change_unanchored(const NodeRuntime& node) {
    const Engine& engine = *node.engine;
    if (engine.join || engine.joining || engine.applied.last_write_slot == 0) return false;
    const auto start = node.stop_sign_slots.find(engine.configuration_id);
    return start != node.stop_sign_slots.end() && engine.applied.durable_state_slot < start->second;
}

// A joiner still waiting for its configuration has no image of it yet; one
// that reached it holds a real image once it has applied a slot, whether an
// install or the retained journal brought it there. Caught up from the
// journal, no transfer is ever newer than it: without this checkpoint it
// would keep JOIN for ever and, never reporting a trim anchor, stop trim for
// the whole cluster.
bool checkpoint_wanted(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (node.retired || !engine.capabilities.has_local_store || waits_to_join_later(engine)) return false;
    if (change_unanchored(node)) return true;
    if (engine.applied.last_write_slot <= engine.applied.barrier_last_write_slot) return false;
    return checkpoint_due(engine, platform::monotonic_ns(), [&] { return wal_size(engine); });
}

// Emptying the WAL waits for the reads that hold snapshots in it. Rather
// than wait for them at all, new reads are held back from the first look
// until the checkpoint ends, and a later pump finds the running ones done:
// an idle pool stays so.
bool reads_idle_and_held(Engine& engine) {
    ReadPool& reads = engine.sql.read_pool;
    if (!reads.idle_or_hold(ReadHold::checkpoint)) return false;
    reads.hold(ReadHold::checkpoint);
    return true;
}

// What a checkpoint refused for now leaves to a later pump.
Status skipped_unless_fatal(const Status& taken) {
    if (!taken && (taken.error() == Error::WriteInFlight || taken.error() == Error::TransactionOpen ||
                   taken.error() == Error::TransferPinInProgress))
        return ok();
    return taken;
}

// The fold and the sync go to the image worker, with the write gate, which
// keeps client writes and transfer pins off the image meanwhile. The pump
// never waits for the gate: the checkpoint takes the turn after the
// holder's, ahead of the queued writers, and a later pump starts it. It
// asks for the turn only once no read runs, so that no writer ever waits
// for a read behind it; a turn that comes while one runs all the same goes
// on at once.
Status start_due_checkpoint(NodeRuntime& node) {
    Engine& engine = *node.engine;
    // A transfer copying the image refuses the checkpoint until it ends; a
    // turn taken meanwhile would only hold the writers back.
    if (engine.transfer_pin_active) {
        leave_checkpoint_turn(node);
        end_read_hold(node, ReadHold::checkpoint);
        return ok();
    }
    const bool folds = engine.sql.connection_open();
    if (folds && !reads_idle_and_held(engine)) {
        leave_checkpoint_turn(node);
        return ok();
    }
    if (!take_checkpoint_turn(node)) return ok();
    Result<std::optional<SnapshotPlan>> plan = snapshot_prepare(engine);
    if (!plan || !*plan) {
        leave_checkpoint_turn(node);
        end_read_hold(node, ReadHold::checkpoint);
        return skipped_unless_fatal(plan ? ok() : Status(fail(plan.error())));
    }
    // The preparation rebuilds nothing here (a node rebuilds on its worker),
    // so the plan folds only the connection looked at above.
    start_checkpoint_job(node, **plan);
    return ok();
}

}  // namespace

Status take_due_checkpoint(NodeRuntime& node) {
    Engine& engine = *node.engine;
    // A job holds the reads until it ends.
    if (engine.image_busy) return ok();
    const bool wanted = checkpoint_wanted(node);
    if (wanted && image_worker_ready(node)) return start_due_checkpoint(node);
    leave_checkpoint_turn(node);
    if (!wanted) {
        end_read_hold(node, ReadHold::checkpoint);
        return ok();
    }
    // Without the worker it runs in place.
    if (engine.sql.connection_open() && !engine.sql.read_pool.idle_or_hold(ReadHold::checkpoint)) return ok();
    Status taken = engine_snapshot(engine);
    end_read_hold(node, ReadHold::checkpoint);
    return skipped_unless_fatal(taken);
}

// A report can be lost: the link to a voter down as it went out, or the
// voter not yet in the configuration it names (each keeps reports of its own
// configuration only). On an idle cluster no later checkpoint would bring it,
// and the trim would stop for good: until the trim reaches the anchor, the
// report goes out again now and then.
constexpr uint64_t kTrimReportRepeatTicks = 200;

Status report_trim_anchor(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (node.retired) return ok();
    const uint64_t anchor = engine.applied.durable_state_slot;
    const bool repeat = anchor != 0 && anchor > engine.trim.trim_slot &&
                        node.tick >= node.trim_report_tick + kTrimReportRepeatTicks;
    if (anchor <= node.last_reported_checkpoint && !repeat) return ok();
    const TrimAnchorReport report = own_trim_anchor_report(node);
    node.last_reported_checkpoint = report.checkpoint_slot;
    node.trim_report_tick = node.tick;
    store_own_report(node, report);
    const auto body = encode_trim_anchor_report(report);
    for (const auto& link : node.links) {
        if (paxos_voter_index(*engine.core, link->peer_id) < 0) continue;
        QV_ASSIGN_OR_RETURN(LinkFrame frame, encode_frame(FrameKind::trim_anchor, {body}));
        link_send(*link, std::move(frame));
    }
    return ok();
}

Status trim_conservatively(NodeRuntime& node) {
    Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    if (node.retired || !paxos_is_leader(core) || engine.sealed() || core_sealed(core)) return ok();
    // A stop sign still in the window, the one that began this configuration
    // after a restart for one, refuses the proposal: the trim waits until the
    // window has moved past it, rather than the refusal stopping the node.
    if (core.stop_values_held) return ok();
    if (engine.applied.applied_slot + 1 < core.next_slot) return ok();
    store_own_report(node, own_trim_anchor_report(node));
    const TrimAnchorReport* lowest = nullptr;
    std::vector<const TrimAnchorReport*> reports;
    for (uint32_t voter : engine.voters.members()) {
        if (!in_trim_set(engine, voter)) continue;
        const TrimAnchorReport* r = find_trim_anchor_report(node.trim_reports, voter, engine.configuration_id);
        if (r == nullptr) return ok();
        reports.push_back(r);
        if (lowest == nullptr || r->checkpoint_slot < lowest->checkpoint_slot) lowest = r;
    }
    if (lowest == nullptr) return ok();
    for (const TrimAnchorReport* r : reports)
        if (r->checkpoint_slot == lowest->checkpoint_slot && r->digest != lowest->digest)
            return fail(Error::HistoryMismatch);
    if (lowest->checkpoint_slot == 0 || lowest->checkpoint_slot <= engine.trim.trim_slot) return ok();
    return propose_trim_decision(engine, lowest->checkpoint_slot, lowest->digest);
}

}  // namespace qv
