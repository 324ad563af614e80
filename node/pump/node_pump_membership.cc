// Completing a membership change once its stop sign is applied: the next
// registry made durable, the engine and the core moved to the new voters,
// and the node retired when it is no longer one of them.
#include <algorithm>
#include <string>

#include "engine/engine_pump.h"
#include "engine/maintenance/snapshot.h"
#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/identity_file.h"
#include "engine/store/pending_operation.h"
#include "engine/store/registry_file.h"
#include "engine/store/registry_format.h"
#include "engine/store/replacement_command_format.h"
#include "node/links/catch_up.h"
#include "node/runtime/client_waits.h"
#include "node/runtime/node_log.h"
#include "node/pump/image_worker.h"
#include "node/pump/node_pump_steps.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/replication/stop_sign_learn.h"
#include "node/transfer/transfer_reconfigure.h"
#include "node/membership/voter_replacement_registry.h"
#include "platform/failpoint.h"
#include "util/hash.h"

namespace qv {

namespace {

enum class Completion : uint8_t { waiting, retired, completed };

// How often a member that may have missed the decision of its stop sign
// asks its voters for the slots through it (ask_for_stop_sign).
constexpr uint64_t kStopSignAskTicks = 20;

void retire(NodeRuntime& node) {
    node.retired = true;
    release_waiters(node);
}

// The registry of the stop sign's next configuration, derived from the
// decided one. A voter replacement (a command with an operation) is applied
// by the replacement code; a plain step only advances the ids.
Result<Registry> next_registry(const Registry& decided, const StopSign& stop, const ReplaceCommand& command) {
    const uint64_t next = stop.next_configuration_id;
    if (next == decided.configuration_id) return decided;
    Registry copy = decided;
    if (copy.configuration_id < next - 1) {
        copy.configuration_id = next - 1;
        copy.base_configuration_id = next - 2;
    }
    if (command.operation_id != 0) {
        ReplacementArgs args{command.operation_id, copy.configuration_id, command.old_node_id, command.new_node_id,
                             command.endpoint};
        auto replaced = apply_replacement_to_registry(copy, args);
        if (!replaced || replaced->configuration_id != next) return fail(Error::RegistryDigestMismatch);
        return replaced;
    }
    copy.base_configuration_id = copy.configuration_id;
    copy.configuration_id++;
    if (!validate_registry(copy) || copy.configuration_id != next) return fail(Error::RegistryDigestMismatch);
    return copy;
}

// Folding the WAL needs the reads idle (a read leases under the node mutex,
// so none starts before the job holds them). The change never waits for
// them: its voters move to the next configuration without this one, and
// the first pump that finds the reads idle takes the snapshot as a
// checkpoint (node_pump_trim.cc). The fold and the sync run on the image
// worker.
Status snapshot_after_change(NodeRuntime& node) {
    Engine& engine = *node.engine;
    if (engine.sql.connection_open() && engine.sql.read_pool.leased() != 0) return ok();
    QV_ASSIGN_OR_RETURN(std::optional<SnapshotPlan> plan, snapshot_prepare(engine));
    if (plan) QV_TRY(take_snapshot(node, *plan));
    return ok();
}

// The durable order of a change: this configuration's end is on disk before
// any file of the next one (registry blob, pointer, identity). Commit records
// are appended without a sync, and the stop sign's is one: a power cut after
// the next configuration's files would leave a member that believes it is in
// the next configuration with a journal in which this one never ended. Its
// accepts past the stop sign, under this configuration's ballots, would then
// be read as the next configuration's. One sync of the journal covers the
// stop sign's commit and every commit before it in the journal, so the
// reopened member also replays every slot through the stop sign, which the
// next configuration starts from. The payloads those commits name are
// durable before the core sees them, and the image is rebuilt from the
// journal, so nothing else needs to be made durable here.
Status make_end_durable(Engine& engine) { return sync_journal(engine); }

// The pending record of the operation the stop sign carried is done with,
// whether this node goes on in the next configuration or retires.
Status drop_pending_record(const Engine& engine, const ReplaceCommand& command) {
    platform::Fs& fs = engine.data_dir.fs();
    const platform::Dir root = engine.data_dir.root();
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending, read_pending_operation(fs, root));
    if (pending && command.operation_id != 0 && pending->args.operation_id == command.operation_id)
        QV_TRY(delete_file_durably(fs, root, data_dir_name::kPendingOp));
    return ok();
}

// Sealed by a stop sign it holds only as accepted, or told by a peer's hello
// of a newer configuration, this node may have missed the decision: down
// or cut off when it was taken, it finds the others gone on to the next
// configuration, whose members send it nothing unless it asks (if the
// change removed it, they keep a link to it for that, see
// departed_members.h). Its voters answer a learn with the slots through the
// stop sign.
void ask_for_stop_sign(NodeRuntime& node) {
    if (node.tick < node.stop_sign_ask_tick) return;
    node.stop_sign_ask_tick = node.tick + kStopSignAskTicks;
    Engine& engine = *node.engine;
    const uint64_t through = engine.journal->highest_journaled_slot;
    for (uint32_t voter : engine.voters.members()) {
        if (voter == engine.node_id || !find_peer_link(node, voter)) continue;
        if (Status asked = request_learn_from_voter(engine, voter, through); !asked) {
            node_fail(node, asked.error());
            return;
        }
    }
}

// Said once for each failure in a configuration: a change that cannot
// complete is retried at every pump.
void log_membership_completion_failed(NodeRuntime& node, Error error) {
    const uint64_t configuration = node.engine->configuration_id;
    if (node.completion_failure == error && node.completion_failure_configuration == configuration) return;
    node.completion_failure = error;
    node.completion_failure_configuration = configuration;
    node_log(platform::LogLevel::warning, {"membership completion failed: ", error_name(error)});
}

Result<Completion> complete(NodeRuntime& node) {
    Engine& engine = *node.engine;
    const PaxosCore& core = *engine.core;
    if (!core.decided_stop_present) return fail(Error::NoStopSign);
    const uint64_t stop_slot = core.decided_stop_slot;
    const StopSign stop = core.decided_stop;
    if (engine.applied.applied_slot < stop_slot) return Completion::waiting;
    if (engine.applied.applied_slot > stop_slot) return fail(Error::InvalidSlot);
    note_stop_sign(node, stop.next_configuration_id, stop_slot);
    const std::string_view text(reinterpret_cast<const char*>(stop.metadata.data()),
                                std::min<size_t>(stop.metadata_length, stop.metadata.size()));
    QV_ASSIGN_OR_RETURN(ReplaceCommand command, parse_replace_command(text));
    const auto voters = std::span(stop.voter_ids).first(std::min<size_t>(stop.member_count, kMaxStopSignVoters));
    if (engine.capabilities.votes && std::find(voters.begin(), voters.end(), engine.node_id) == voters.end()) {
        QV_TRY(drop_pending_record(engine, command));
        return Completion::retired;
    }
    if (!engine.registry) return fail(Error::NoDecidedRegistry);
    QV_ASSIGN_OR_RETURN(Registry next, next_registry(*engine.registry, stop, command));
    if (sha256({registry_encode(next)}) != command.registry_digest) return fail(Error::RegistryDigestMismatch);

    QV_TRY(make_end_durable(engine));
    platform::Fs& fs = engine.data_dir.fs();
    const platform::Dir root = engine.data_dir.root();
    QV_TRY(write_registry_blob(fs, root, next));
    platform::check_failpoint(platform::failpoint::kAfterRegistryBlob);
    QV_TRY(write_registry_pointer(fs, root, next.configuration_id));
    platform::check_failpoint(platform::failpoint::kAfterRegistryPointer);
    engine.configuration_id = next.configuration_id;
    // A rebuild replays from the barrier, which may still precede the stop
    // sign: its replay seals only for a configuration after this one.
    engine.applied.configuration_id = next.configuration_id;
    QV_TRY(write_identity_file(fs, root, engine.database_id, engine.configuration_id, engine.node_id, engine.role));
    engine.registry = next;
    QV_TRY(load_voter_set(engine));
    QV_TRY(reconfigure_replica_fresh(engine, stop_slot));
    // A group that never wrote has no image to snapshot (nor a checkpoint
    // to take later, see change_unanchored): a job syncing the missing
    // current.db would stop the node.
    if (!engine.join && !engine.joining && engine.capabilities.has_local_store &&
        engine.applied.last_write_slot != 0 && engine.applied.durable_state_slot < engine.applied.applied_slot) {
        // A transfer may be copying the image, and a rebuild may be due on
        // the worker; the change completes without a snapshot, and the
        // checkpoint schedule takes the next.
        Status snapshot = snapshot_after_change(node);
        if (!snapshot && snapshot.error() != Error::TransferPinInProgress && snapshot.error() != Error::WriteInFlight)
            return fail(snapshot.error());
    }
    QV_TRY(drop_pending_record(engine, command));
    engine.applied.sealed = false;
    return Completion::completed;
}

}  // namespace

void complete_membership_change(NodeRuntime& node) {
    if (node.retired) return;
    if (!node.engine->sealed()) {
        if (node.newer_configuration_heard > node.engine->configuration_id) ask_for_stop_sign(node);
        return;
    }
    // The change snapshots the image: it waits for a write executing outside
    // the mutex, or an image job, to end.
    if (node.engine->write_executing || node.engine->image_busy) return;
    const uint64_t configuration_before = node.engine->configuration_id;
    Result<Completion> done = complete(node);
    if (!done) {
        // Once the new configuration is in memory the stop sign is gone from
        // the core, so a later pump cannot finish the change: only a restart,
        // which completes it from the files, can.
        if (node.engine->configuration_id != configuration_before) {
            node_fail(node, done.error());
            return;
        }
        log_membership_completion_failed(node, done.error());
        if (done.error() == Error::NoStopSign) ask_for_stop_sign(node);
        return;
    }
    node.completion_failure = Error::None;
    if (*done == Completion::retired) retire(node);
}

}  // namespace qv
