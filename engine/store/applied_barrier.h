// The applied barrier: proof that the synced current.db holds exactly the
// effect of every slot up to the applied slot, with the heads needed to go on.
// Two files alternate by generation, so the previous barrier survives while
// the next one is written.
#pragma once

#include <optional>
#include <span>

#include "engine/store/applied_barrier_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

// Writes the barrier durably to APPLIED.<generation mod 2> in consensus/.
// Failpoints "before_applied_write" and "after_applied_barrier" surround it.
Status applied_barrier_write(platform::Fs& fs, platform::Dir consensus_dir, const AppliedBarrier& barrier);

// The newest valid barrier of `database_id`: higher generation wins, APPLIED.0
// on a tie. Unreadable, short, corrupt or foreign files are ignored.
std::optional<AppliedBarrier> applied_barrier_load(platform::Fs& fs, platform::Dir consensus_dir,
                                                   std::span<const uint8_t, 16> database_id);

}  // namespace qv
