#include "node/pump/node_pump.h"

#include <algorithm>

#include "node/runtime/client_waits.h"
#include "node/runtime/lock_order.h"
#include "node/pump/image_worker.h"
#include "node/pump/node_pump_steps.h"
#include "node/pump/reclamation_worker.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/links/outbox.h"
#include "node/links/peer_links.h"
#include "node/membership/registry_exchange.h"
#include "node/transfer/transfer_receiver.h"

namespace qv {

namespace {

// A rebuild waits for a transfer's copy of the image to end, for a write
// executing outside the mutex, which owns the write connection, for an
// image job, and for the running reads, never under the mutex: new reads
// are held back and a later pump finds the running ones done. On a node
// with an image worker the replay, which grows with the journal, runs
// there, once no reclamation pass may remove a segment or a payload it
// reads.
Status rebuild_when_due(NodeRuntime& node) {
    Engine& engine = *node.engine;
    // A job keeps the image, and the rebuild's own its hold, until it ends.
    if (engine.image_busy) return ok();
    if (!engine.needs_rebuild || engine.failed || engine.transfer_pin_active) {
        end_read_hold(node, ReadHold::rebuild);
        return ok();
    }
    if (engine.write_executing || !engine.sql.read_pool.idle_or_hold(ReadHold::rebuild)) return ok();
    if (!engine.rebuilds_apart) {
        abandon_commit_waiter(node);
        Status rebuilt = rebuild_image(engine);
        end_read_hold(node, ReadHold::rebuild);
        return rebuilt;
    }
    if (!image_worker_ready(node) || node.reclamation_running) return ok();
    engine.sql.read_pool.hold(ReadHold::rebuild);
    abandon_commit_waiter(node);
    return start_rebuild_job(node);
}

// Steps up to the reclamation; false when a fatal error ended the pump.
bool run_steps(NodeRuntime& node) {
    Engine& engine = *node.engine;
    auto fatal = [&](const Status& s) {
        if (s) return false;
        node_fail(node, s.error());
        return true;
    };
    // Each step is named, so that a long hold of the node mutex says which
    // one took it. An install that waited for reads goes first: the outbox
    // carries its request for the slots after it.
    if (!resume_transfer_install(node)) return false;
    {
        HoldStep step("outbox and streams");
        if (fatal(outbox_dispatch(node))) return false;
        if (fatal(stream_slots_to_learners(node))) return false;
        if (fatal(send_commit_notices(node))) return false;
    }
    {
        HoldStep step("rebuild image");
        if (fatal(rebuild_when_due(node))) return false;
    }
    {
        HoldStep step("checkpoint, anchors and trim");
        if (engine.pages_due && image_worker_ready(node)) start_pages_job(node);
        if (fatal(take_due_checkpoint(node))) return false;
        if (fatal(report_trim_anchor(node))) return false;
        if (fatal(trim_conservatively(node))) return false;
    }
    // An image job reads segments and payloads of its own (a rebuild's
    // replay, a large write's pages) that a pass must not remove under it.
    if (!node.retired && !engine.image_busy) {
        HoldStep step("reclaim storage");
        start_reclamation(node);
    }
    HoldStep step("membership change");
    // The change snapshots the image, which a rebuild still due must bring
    // back to the journal first.
    if (!engine.needs_rebuild) complete_membership_change(node);
    return true;
}

}  // namespace

void node_pump(NodeRuntime& node) {
    const uint64_t configuration_on_entry = node.engine->configuration_id;
    if (!run_steps(node)) return;
    if (node.engine->configuration_id != configuration_on_entry) sync_transport_configuration(node);
    complete_client_waiters(node);
    for (const auto& link : node.links) announce_registry_digest(node, *link);
}

Status outbox_flush_callback(NodeRuntime& node) { return outbox_dispatch(node); }

}  // namespace qv
