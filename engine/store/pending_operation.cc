/*
 * Reads and writes the PENDING-OP file and, at engine open, reconciles it with the consensus log.
 * A prepared operation is compared against the stop sign find_resumable_stop_sign picks. The file
 * is rewritten as proposed when that sign's replacement command matches it, deleted when it names
 * another change, and left as it is when no sign is found.
 */
#include "engine/store/pending_operation.h"

#include <algorithm>
#include <string_view>

#include "engine/store/data_dir.h"
#include "engine/store/durable_file.h"
#include "engine/store/replacement_command_format.h"

namespace qv {

Result<std::optional<PendingOperation>> read_pending_operation(platform::Fs& fs,
                                                               platform::Dir data_dir) {
    auto bytes = read_small_file(fs, data_dir, data_dir_name::kPendingOp, read_limit::kPendingOp);
    if (!bytes) {
        // An absent file is the normal case of nothing pending, not an error.
        if (bytes.error() == Error::FileNotFound) return std::optional<PendingOperation>{};
        return fail(bytes.error());
    }
    QV_ASSIGN_OR_RETURN(PendingOperation op, decode_pending_operation(*bytes));
    return std::optional<PendingOperation>(std::move(op));
}

Status write_pending_operation(platform::Fs& fs, platform::Dir data_dir,
                               const ReplacementArgs& args, PendingPhase phase) {
    QV_ASSIGN_OR_RETURN(std::string text, encode_pending_operation(args, phase));
    return write_file_durably(fs, data_dir, data_dir_name::kPendingOp,
                              {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

const StopSign* find_resumable_stop_sign(const PaxosCore& core) {
    // A decided stop sign wins outright, even over undecided ones at lower slots.
    if (core.decided_stop_present) return &core.decided_stop;
    // Only stop signs that move past the core's current configuration count.
    auto newer = [&](const PaxosValue& v) {
        return v.is_stop() && v.stop.next_configuration_id > core.configuration_id;
    };
    // The window is a ring, so slot N and N + kWindowSlots share one entry; the stored slot must
    // equal the one asked for.
    auto decided_at = [&](uint64_t slot) {
        const WindowSlot& w = core.window[slot % kWindowSlots];
        return w.slot == slot && w.decided;
    };

    const StopSign* best = nullptr;
    uint64_t best_slot = 0;
    auto consider = [&](const PaxosValue& v, uint64_t slot) {
        // Slot 0 is never considered, nor a slot already decided; among the rest the lowest slot
        // wins, so proposals at slots 9 and 7 give the one at 7.
        if (slot == 0 || !newer(v) || decided_at(slot)) return;
        if (!best || slot < best_slot) {
            best = &v.stop;
            best_slot = slot;
        }
    };
    for (const ProposalEntry& p : core.proposals) {
        if (p.present) consider(p.value, p.slot);
    }
    // Accepted values are searched only when no proposal qualified, even if one of them has a
    // lower slot.
    if (best) return best;
    for (const WindowSlot& w : core.window) {
        if (w.accepted) consider(w.accepted_value, w.slot);
    }
    return best;
}

Result<ResumeOutcome> resume_pending_operation(platform::Fs& fs, platform::Dir data_dir,
                                               const PaxosCore& core) {
    QV_ASSIGN_OR_RETURN(std::optional<PendingOperation> pending, read_pending_operation(fs, data_dir));
    if (!pending) return ResumeOutcome::NothingPending;
    // Only a prepared operation is reconciled; a proposed one is left for the node to complete.
    if (pending->phase == PendingPhase::Proposed) return ResumeOutcome::AlreadyProposed;

    const StopSign* stop = find_resumable_stop_sign(core);
    if (!stop) return ResumeOutcome::NotInLog;
    // The stated metadata length is clamped to the array's size, so the text never reaches past
    // the stored bytes.
    size_t length = std::min<size_t>(stop->metadata_length, stop->metadata.size());
    std::string_view text(reinterpret_cast<const char*>(stop->metadata.data()), length);
    QV_ASSIGN_OR_RETURN(ReplaceCommand cmd, parse_replace_command(text));

    const ReplacementArgs& args = pending->args;
    // expected_configuration_id is not part of the match.
    bool same = cmd.operation_id == args.operation_id && cmd.old_node_id == args.old_node_id &&
                cmd.new_node_id == args.new_node_id && cmd.endpoint == args.endpoint;
    if (same) {
        QV_TRY(write_pending_operation(fs, data_dir, args, PendingPhase::Proposed));
        return ResumeOutcome::NowProposed;
    }
    // The log holds another change, so this pending replacement is dropped and its file deleted
    // durably.
    QV_TRY(delete_file_durably(fs, data_dir, data_dir_name::kPendingOp));
    return ResumeOutcome::Superseded;
}

}  // namespace qv
