// Failpoints: named places in durability-critical sequences where a test can
// make the process end, to check recovery against a crash at exactly that
// point. A check hits when its name equals, byte for byte, the armed name or
// the value of QAVEL_FAILPOINT (read at every check, never cached). A hit
// writes "qavel: failpoint '<name>' hit" to standard error and ends the
// process at once with exit code 137, running no exit handlers.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::platform {

inline constexpr size_t kMaxFailpointName = 64;
inline constexpr int kFailpointExitCode = 137;
inline constexpr const char* kFailpointEnv = "QAVEL_FAILPOINT";

// Returns, or ends the process when the failpoint `name` is hit.
void check_failpoint(std::string_view name);

// Replaces the armed name with the first 64 bytes of `name`; empty disarms.
// A concurrent check sees the whole old or the whole new name.
void arm_failpoint(std::string_view name);

// Writes the failpoint line under the standard-error lock and ends the
// process with exit code 137.
[[noreturn]] void failpoint_hit(std::string_view name);

// Every failpoint of the system, so call sites share one spelling.
namespace failpoint {
// Engine pump.
inline constexpr std::string_view kAfterAcceptAppend = "after_accept_append";
inline constexpr std::string_view kAfterAcceptSync = "after_accept_sync";
inline constexpr std::string_view kAfterCommitSyncBeforeApply = "after_commit_sync_before_apply";
inline constexpr std::string_view kBeforeApply = "before_apply";
inline constexpr std::string_view kBeforeTrimFile = "before_trim_file";
inline constexpr std::string_view kAfterTrimFile = "after_trim_file";
// Local write path.
inline constexpr std::string_view kBeforePayloadSync = "before_payload_sync";
inline constexpr std::string_view kAfterPayloadSync = "after_payload_sync";
// Payload store: the file synced under its temporary name; moved into place,
// its folder not yet synced.
inline constexpr std::string_view kAfterPayloadFileSync = "after_payload_file_sync";
inline constexpr std::string_view kAfterPayloadMove = "after_payload_move";
// A member receiving a payload: stored, not yet acknowledged; acknowledged,
// the messages parked for it not yet fed.
inline constexpr std::string_view kAfterPayloadReceived = "after_payload_received";
inline constexpr std::string_view kAfterPayloadAck = "after_payload_ack";
// Applied barrier.
inline constexpr std::string_view kBeforeAppliedWrite = "before_applied_write";
inline constexpr std::string_view kAfterAppliedBarrier = "after_applied_barrier";
// Reclamation and snapshot. A pass decided, MANIFEST not yet rewritten;
// rewritten, the segment files still present; the segments gone; the live
// set read, no payload removed; one dead payload removed, others left; all
// removed.
inline constexpr std::string_view kBeforeSegmentUnlink = "before_segment_unlink";
inline constexpr std::string_view kAfterReclaimManifest = "after_reclaim_manifest";
inline constexpr std::string_view kAfterSegmentUnlink = "after_segment_unlink";
inline constexpr std::string_view kBeforePayloadGcPublish = "before_payload_gc_publish";
inline constexpr std::string_view kDuringPayloadGc = "during_payload_gc";
inline constexpr std::string_view kAfterPayloadGcPublish = "after_payload_gc_publish";
inline constexpr std::string_view kBeforeDbSync = "before_db_sync";
inline constexpr std::string_view kAfterDbSync = "after_db_sync";
// State transfer, sender then receiver.
inline constexpr std::string_view kDuringTransferPin = "during_transfer_pin";
inline constexpr std::string_view kAfterTransferPin = "after_transfer_pin";
inline constexpr std::string_view kAfterTransferChunk = "after_transfer_chunk";
inline constexpr std::string_view kAfterTransferStage = "after_transfer_stage";
inline constexpr std::string_view kBeforeTransferInstall = "before_transfer_install";
inline constexpr std::string_view kAfterTransferInstall = "after_transfer_install";
inline constexpr std::string_view kAfterTransferAnchor = "after_transfer_anchor";
inline constexpr std::string_view kAfterTransferResume = "after_transfer_resume";
// Registry installation.
inline constexpr std::string_view kAfterRegistryBlob = "after_registry_blob";
inline constexpr std::string_view kAfterRegistryPointer = "after_registry_pointer";
// Client write handlers of a node.
inline constexpr std::string_view kBeforeClientReply = "before_client_reply";
// Voter replacement.
inline constexpr std::string_view kAfterPendingOp = "after_pending_op";
inline constexpr std::string_view kAfterReplacementSubmission = "after_replacement_submission";
inline constexpr std::string_view kAfterReplacementProposed = "after_replacement_proposed";
// Ticker: rebuilding the peer links for a new configuration.
inline constexpr std::string_view kBeforeTransportSwap = "before_transport_swap";
inline constexpr std::string_view kAfterTransportTeardown = "after_transport_teardown";
inline constexpr std::string_view kAfterTransportSwap = "after_transport_swap";

inline constexpr std::string_view kAll[] = {
    kAfterAcceptAppend,      kAfterAcceptSync,          kAfterCommitSyncBeforeApply,
    kBeforeApply,            kBeforeTrimFile,           kAfterTrimFile,
    kBeforePayloadSync,      kAfterPayloadSync,         kBeforeAppliedWrite,
    kAfterAppliedBarrier,    kBeforeSegmentUnlink,      kAfterSegmentUnlink,
    kBeforePayloadGcPublish, kAfterPayloadGcPublish,    kBeforeDbSync,
    kAfterDbSync,            kDuringTransferPin,        kAfterTransferPin,
    kAfterTransferChunk,     kAfterTransferStage,       kBeforeTransferInstall,
    kAfterTransferInstall,   kAfterTransferAnchor,      kAfterTransferResume,
    kAfterRegistryBlob,      kAfterRegistryPointer,     kBeforeClientReply,
    kAfterPendingOp,         kAfterReplacementSubmission, kAfterReplacementProposed,
    kBeforeTransportSwap,    kAfterTransportTeardown,   kAfterTransportSwap,
    kAfterPayloadFileSync,   kAfterPayloadMove,         kAfterPayloadReceived,
    kAfterPayloadAck,        kAfterReclaimManifest,     kDuringPayloadGc,
};
}  // namespace failpoint

}  // namespace qv::platform
