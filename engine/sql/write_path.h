// The local write path: one SQLite transaction on the write connection,
// committed into the WAL, read back as a payload, stored, proposed, journaled
// and (in a standalone engine) decided and applied before the call returns.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/api/arena.h"
#include "engine/api/typed_value.h"
#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// One statement: only the first SQL statement of the text runs. Parameters
// bind to ?1, ?2, ... in order; their bytes must outlive the call.
struct SqlStatement {
    const char* sql = nullptr;
    uint64_t length = 0;
    const TypedValue* params = nullptr;
    uint64_t param_count = 0;
};

// script_without_parameters runs every statement of a script too, but
// refuses one that takes parameters: nothing could bind them.
enum class WriteRequestKind : uint8_t { script = 0, statements = 1, script_without_parameters = 2 };

struct WriteRequest {
    WriteRequestKind kind = WriteRequestKind::script;
    const char* script = nullptr;  // NUL-terminated; every statement runs
    const SqlStatement* statements = nullptr;
    uint64_t statement_count = 0;

    static WriteRequest of_script(const char* sql) { return {WriteRequestKind::script, sql, nullptr, 0}; }
    static WriteRequest of_script_without_parameters(const char* sql) {
        return {WriteRequestKind::script_without_parameters, sql, nullptr, 0};
    }
    static WriteRequest of_statements(std::span<const SqlStatement> s) {
        return {WriteRequestKind::statements, nullptr, s.data(), s.size()};
    }
};

// All zero: a write without a session.
struct SessionKey {
    uint64_t session_id = 0;
    uint64_t sequence = 0;
    bool present = false;
};

struct ColumnName {
    const char* data = nullptr;  // NUL-terminated copy in the arena
    uint64_t length = 0;
};

struct CollectedRow {
    const TypedValue* cells = nullptr;
    uint64_t cell_count = 0;
};

// The rows of the last statement of a request that returned columns.
struct CollectedRows {
    explicit CollectedRows(MemorySource& source = heap_memory()) : arena(source) {}

    Arena arena;  // owns names, cells and their bytes
    std::vector<ColumnName> columns;
    std::vector<CollectedRow> rows;
    bool has_rows = false;
    int64_t last_insert_rowid = 0;
    bool rowid_changed = false;

    void clear();
};

// SQL texts SQLite's prepare cannot take (its length is an int).
inline constexpr uint64_t kMaxStatementLength = 2147483647;

// The core holds a decided stop sign for a newer configuration, or is sealed.
bool core_sealed(const PaxosCore& core);

// RecoveryRetentionExceeded when the journal and the kept payloads leave no
// room below the storage ceiling for one more write of the largest size.
Status check_storage_ceiling(const Engine& engine);

// The admission checks of a write, in order: StorageFailed,
// RecoveryRetentionExceeded, a pending rebuild run, LogSealed,
// LeaderNotReady, RoleCannotWrite, the write connection opened and handed
// out (WriteInFlight while an image job owns it, or while it is closed for a
// caller with `write_hooks`, which opens it without its lock beforehand),
// WriteInFlight, TransactionOpen.
Status admit_write(Engine& engine);

// Admitted under the caller's lock, the write then runs its statements,
// commits, captures and stores its payload between the engine's
// `write_hooks.release` and `retake`, and proposes once the lock is back:
// abandoned (the image rebuilt) when the term changed, the log sealed or a
// write was applied meanwhile.
Result<WriteOutcome> execute_write(Engine& engine, bool enforce_contract, const WriteRequest& request,
                                   const SessionKey& session, CollectedRows* rows);

// Inside an open transaction whose statements ran and passed the contract
// check: bookkeeping rows, commit, capture, store, propose and pump. The
// caller rolls back on failure (harmless once committed).
Result<WriteOutcome> commit_and_capture(Engine& engine, const BatchId& batch_id, uint64_t changes,
                                        const SessionKey& session);

// Each statement is taken from the write connection's cache (kept under the
// capture guard in force), so a text that repeats is compiled once.
Status exec_statements(SqlState& sql, std::span<const SqlStatement> statements);
// Every statement of `script` in turn; ParameterCountMismatch, before it
// runs, for a statement that takes parameters.
Status exec_script_without_parameters(sqlite3* connection, const char* script);
Status exec_statements_collect(Engine& engine, std::span<const SqlStatement> statements,
                               CollectedRows& rows);
// ParameterCountMismatch unless the statement takes exactly values.size().
Status bind_values(sqlite3_stmt* statement, std::span<const TypedValue> values);

// Every slot the core has handed out is applied.
bool leader_caught_up(const Engine& engine);

}  // namespace qv
