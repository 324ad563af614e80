#include "node/transfer/transfer_receiver.h"

#include <mutex>

#include "engine/transfer/transfer_install.h"
#include "node/transfer/anchor_probe.h"
#include "node/links/catch_up.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/transfer/transfer_frame_format.h"
#include "node/transfer/transfer_reconfigure.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

// Slots a learner asks its sender for right after an install.
constexpr uint64_t kLearnAfterInstall = 64;

Engine& engine_files(NodeRuntime& node) {
    // The engine's file layer and directory never change while the node
    // runs, so staging uses them without the node mutex.
    return *node.engine;
}

void record_failure(NodeRuntime& node, Error error) {
    node_log(platform::LogLevel::warning, {"state install failed: ", error_name(error)});
    if (node.install_state != InstallationState::none) {
        node.install_state = InstallationState::failed;
        node.install_error = error;
    }
}

// The install and the core re-initialised at the new applied slot; false,
// having changed nothing, while reads, a write or an image job run.
Result<bool> install_under_lock(NodeRuntime& node, const StagedImage& image, const Status& verified) {
    Engine& engine = *node.engine;
    QV_ASSIGN_OR_RETURN(bool installed, install_staged_image(engine, image, verified));
    if (!installed) return false;
    QV_TRY(reconfigure_replica_keep_state(engine, engine.applied.applied_slot));
    platform::check_failpoint(platform::failpoint::kAfterTransferResume);
    if (node.install_state != InstallationState::none) {
        node.install_state = InstallationState::installed;
        node.install_error = Error::None;
    }
    // The highest commit the leader announced stays: the image may have
    // waited seconds for a read while the leader went on, and a read with a
    // freshness bound is served only once the member applied past it.
    return true;
}

enum class DueInstall : uint8_t { waits, installed, refused, failed_node };

// Node mutex held: tries `install_due`, which stays while reads, a write or
// an image job run. A refusal is recorded.
DueInstall try_due_install(NodeRuntime& node) {
    HoldStep step("transfer install");
    const InstallDue& due = *node.install_due;
    Result<bool> installed = install_under_lock(node, due.image, due.verified);
    if (installed && !*installed) return DueInstall::waits;
    const uint32_t sender = due.sender;
    node.install_due.reset();
    // Reads held back for the install go on.
    node.client_waits.applied_cond.notify_all();
    if (!installed) {
        record_failure(node, installed.error());
        if (!node.engine->failed) return DueInstall::refused;
        // Past the rename only a restart may touch the image again: the
        // open finishes the install from its intent.
        node_fail(node, installed.error());
        return DueInstall::failed_node;
    }
    Engine& engine = *node.engine;
    if (Status asked = request_learn_from_voter(engine, sender, engine.applied.applied_slot + kLearnAfterInstall);
        !asked) {
        node_fail(node, asked.error());
        return DueInstall::failed_node;
    }
    return DueInstall::installed;
}

// A checked image waiting to install is kept against an offer that brings
// nothing newer: a new staging would take its file, end its hold and copy a
// whole image again, while the reads it waits for may still run.
bool due_install_covers(const NodeRuntime& node, const TransferOffer& offer) {
    if (!node.install_due) return false;
    const TransferOffer& due = node.install_due->image.offer;
    return due.configuration_id == offer.configuration_id && due.applied_slot >= offer.applied_slot;
}

// A staging begun anew takes the file a waiting install checked.
void drop_due_install(NodeRuntime& node) {
    if (!node.install_due) return;
    node.install_due.reset();
    end_read_hold(node, ReadHold::install);
}

}  // namespace

void reset_transfer_receiver(NodeRuntime& node, PeerSession& session) {
    if (session.transfer) reset_transfer_staging(engine_files(node), session.transfer->staging);
}

void release_transfer_receive_state(NodeRuntime& node, PeerSession& session) {
    reset_transfer_receiver(node, session);
    session.transfer.reset();
}

void mark_install_active(NodeRuntime& node) {
    if (node.install_state == InstallationState::installed &&
        node.transport_config_id == node.engine->configuration_id) {
        node.install_state = InstallationState::active;
    }
}

namespace {

FrameOutcome take_transfer_offer(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload) {
    auto offer = decode_transfer_offer(payload);
    if (!offer) return FrameOutcome::end;
    release_transfer_receive_state(node, session);
    {
        std::lock_guard lock(node.mutex);
        const Engine& engine = *node.engine;
        if (offer->configuration_id != engine.configuration_id || offer->applied_slot <= engine.applied.applied_slot ||
            due_install_covers(node, *offer)) {
            return FrameOutcome::ignored;
        }
        // An offer that could never install stages nothing.
        if (!check_transfer_offer(engine, *offer, node.settings.max_transfer_bytes)) return FrameOutcome::end;
    }
    if (!probe_history(node, session.peer_id, offer->applied_slot, offer->history_digest)) return FrameOutcome::end;

    std::lock_guard lock(node.mutex);
    Engine& engine = *node.engine;
    if (engine.applied.applied_slot >= offer->applied_slot || due_install_covers(node, *offer))
        return FrameOutcome::ignored;
    auto state = std::make_shared<TransferReceiveState>(*engine.fs);
    if (!begin_transfer_staging(engine, *offer, state->staging)) return FrameOutcome::end;
    drop_due_install(node);
    session.transfer = std::move(state);
    if (node.install_state == InstallationState::none || node.install_state == InstallationState::failed) {
        node.install_state = InstallationState::transferring;
    }
    return FrameOutcome::handled;
}

}  // namespace

// An offer answers the request it came for. One that is not taken (its
// history unconfirmed, or stale) leaves nothing on its way, so the request
// is no longer outstanding and the next probe asks again, rather than after
// the pause that keeps a transfer under way from being asked for twice.
FrameOutcome receive_transfer_offer(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload) {
    const FrameOutcome outcome = take_transfer_offer(node, session, payload);
    if (outcome == FrameOutcome::handled) return outcome;
    std::lock_guard lock(node.mutex);
    if (node.catch_up_peer == session.peer_id) node.catch_up_pending = false;
    return outcome;
}

FrameOutcome receive_transfer_chunk(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload) {
    auto chunk = decode_transfer_chunk(payload);
    if (!chunk) return FrameOutcome::end;
    if (!session.transfer || !session.transfer->staging.open()) return FrameOutcome::ignored;
    Status staged = stage_transfer_chunk(engine_files(node), session.transfer->staging, chunk->offset, chunk->bytes);
    return staged ? FrameOutcome::handled : FrameOutcome::end;
}

FrameOutcome install_transfer_image(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload) {
    if (!payload.empty()) return FrameOutcome::end;
    if (!session.transfer || !session.transfer->staging.open()) return FrameOutcome::ignored;
    TransferStaging& staging = session.transfer->staging;
    if (!finish_transfer_staging(engine_files(node), staging)) {
        release_transfer_receive_state(node, session);
        return FrameOutcome::end;
    }
    StagedImage image;
    {
        std::lock_guard lock(node.mutex);
        image = staged_image(*node.engine, staging);
        if (node.install_state == InstallationState::transferring) node.install_state = InstallationState::verifying;
    }
    release_transfer_receive_state(node, session);
    // Reads the whole image: the node answers and ticks meanwhile, and the
    // install below finds out if another staging took the file.
    const Status verified = verify_staged_image(image);

    std::lock_guard lock(node.mutex);
    HoldStep site("transfer end");
    node.catch_up_peer = 0;
    node.catch_up_pending = false;
    // One staged file at a time: an install still waiting checked a file
    // this staging has since replaced, which the install would refuse.
    node.install_due = InstallDue{image, verified, session.peer_id};
    if (try_due_install(node) == DueInstall::installed) node_pump(node);
    return FrameOutcome::handled;
}

bool resume_transfer_install(NodeRuntime& node) {
    return !node.install_due || try_due_install(node) != DueInstall::failed_node;
}

}  // namespace qv
