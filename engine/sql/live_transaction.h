// A live transaction: an SQLite transaction held open on the engine's write
// connection across calls, with savepoints, committed as one replicated write
// or rolled back. Only a standalone engine has them, since its single voter
// decides the commit within the call. While one is open every other write on
// the engine is refused with TransactionOpen, and reads on the write
// connection see its uncommitted changes. Closing the engine loses it.
#pragma once

#include <cstdint>

#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "util/result.h"

namespace qv {

// In order: ClusterTransactionUnsupported, RoleCannotWrite, TransactionOpen,
// StorageFailed, RecoveryRetentionExceeded, a pending rebuild, LogSealed, the
// write connection opened, WriteInFlight; then "begin immediate".
Status live_begin(Engine& engine);

struct LiveExecOutcome {
    uint64_t changes = 0;           // of this statement alone
    int64_t last_insert_rowid = 0;  // 0 unless rowid_changed
    bool rowid_changed = false;
};

// Runs the first statement of `statement` under the capture guard and keeps
// the rows it returns in `rows`. NoTransaction, StorageFailed, or the
// statement's error: then only its own effects are gone, unless SQLite ended
// the whole transaction with it, which leaves none open.
Result<LiveExecOutcome> live_exec(Engine& engine, const SqlStatement& statement, CollectedRows& rows);

// "savepoint", "release" and "rollback to" of the savepoint named "qv_sp_"
// and the index: NoTransaction, StorageFailed, or SQLite's error (a name
// that is not open is SqliteError).
Status live_savepoint(Engine& engine, uint32_t index);
Status live_release_savepoint(Engine& engine, uint32_t index);
Status live_rollback_to_savepoint(Engine& engine, uint32_t index);

// NoTransaction, StorageFailed or LogSealed leave the transaction open.
// Otherwise it ends: a broken capture contract or a failed commit rolls it
// back. The outcome's change count is what the commit keeps: changes that a
// rollback to a savepoint undid are not counted.
Result<WriteOutcome> live_commit(Engine& engine);

// NoTransaction; a failed rollback flags the engine for a rebuild.
Status live_rollback(Engine& engine);

inline bool live_active(const Engine& engine) { return engine.live_open; }

}  // namespace qv
