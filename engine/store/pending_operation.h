// The `PENDING-OP` file of a data directory, and the step of engine open
// that reconciles it with the consensus log after a crash.
#pragma once

#include <optional>

#include "engine/consensus/paxos_core.h"
#include "engine/store/pending_operation_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// None when `PENDING-OP` is absent; any other read error as it is.
Result<std::optional<PendingOperation>> read_pending_operation(platform::Fs& fs,
                                                               platform::Dir data_dir);

// InvalidEndpoint (nothing written) for an endpoint that is not 1 to 64
// bytes of 0x21..0x7E with a ':'.
Status write_pending_operation(platform::Fs& fs, platform::Dir data_dir,
                               const ReplacementArgs& args, PendingPhase phase);

// The stop sign that may carry this node's replacement: the core's decided
// stop sign; otherwise the undecided stop sign for a configuration above the
// core's with the lowest slot among the proposals, then among the accepted
// values. Null when the core holds none.
const StopSign* find_resumable_stop_sign(const PaxosCore& core);

enum class ResumeOutcome : uint8_t {
    NothingPending,   // no `PENDING-OP`
    AlreadyProposed,  // phase proposed: the node completes it
    NotInLog,         // prepared, and no stop sign: left as it is
    NowProposed,      // the log holds this replacement: rewritten as proposed
    Superseded,       // the log holds another change: deleted
};

// A step of engine open. CorruptStopSign when the stop sign's metadata is
// not a replacement command; errors of the read, write or delete as they are.
Result<ResumeOutcome> resume_pending_operation(platform::Fs& fs, platform::Dir data_dir,
                                               const PaxosCore& core);

}  // namespace qv
