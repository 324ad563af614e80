// Numbered sessions: a client retries a write under (session, sequence)
// without it being applied twice. The records live in the image's reserved
// tables, so they replicate and survive restarts with the data; the write's
// own bookkeeping happens inside its captured transaction (commit_and_capture).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// A session id this large cannot name a row: ids are signed in the table.
inline constexpr uint64_t kFirstUnusableSessionId = uint64_t(1) << 63;

// The meta row `key` parsed as a signed decimal; MetaMissing when the row is
// absent or does not parse. Reads on the write connection, or on a
// short-lived one (NoDatabaseImage without current.db).
Result<int64_t> read_meta_int(Engine& engine, std::string_view key);

// Hands out the next session id as one replicated write: RoleCannotWrite,
// StorageFailed, a pending rebuild, MetaMissing, or any error of the write.
Result<uint64_t> create_session(Engine& engine);

enum class SequenceVerdict : uint8_t {
    proceed,  // the next new write of the session
    replay,   // a repeat of the last write: answer with its stored count
};

struct SequenceCheck {
    SequenceVerdict verdict = SequenceVerdict::proceed;
    uint64_t stored_changes = 0;  // for a replay
};

// UnknownSession (also for an id of 2^63 or more), ResultExpired for a
// sequence below the next one that is not the last, SequenceGap above it.
// Sees an open live transaction's changes, as it reads on the write
// connection when that is open.
Result<SequenceCheck> check_session_sequence(Engine& engine, uint64_t session_id, uint64_t sequence);

// Runs `script` (every statement, under the capture contract) as the
// session's write `sequence`, or answers a repeat of the last one from the
// session's row without writing (replayed set, slot 0). A statement that
// takes parameters is ParameterCountMismatch: this call binds none.
Result<WriteOutcome> exec_idempotent(Engine& engine, uint64_t session_id, uint64_t sequence,
                                     const char* script);

// Deletes every session with more than `retain` session writes and creations
// since its last activity, as one replicated write (also when it deletes
// nothing); the outcome's change count is the number deleted.
Result<WriteOutcome> engine_expire_sessions(Engine& engine, uint64_t retain);

}  // namespace qv
