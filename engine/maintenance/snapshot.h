// The snapshot: makes the database image durable and records it in an
// applied barrier, from which a restart rebuilds; a standalone voter then
// trims its log to the barrier and reclaims what the trim frees.
#pragma once

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// Nothing is written when the durable state slot already reaches the applied
// slot. Errors: StorageFailed, RoleCannotWrite (no local store),
// TransferPinInProgress (a transfer is copying the image), TransactionOpen, WriteInFlight, the pending rebuild's, the checkpoint's
// (SqliteBusy, ...), NoDatabaseImage, and the I/O errors of the journal
// sync, the image sync and the barrier write; then those of the trim
// decision and the reclamation.
Status engine_snapshot(Engine& engine);

}  // namespace qv
