// The check that the application's statements left the write connection as
// the capture needs it: inside the transaction, WAL journal, the page size
// the capture expects, the engine's WAL hook in place.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "engine/sql/statement_cache.h"
#include "util/result.h"

namespace qv {

// The main schema's cookie. Read when a write begins, so that the check can
// tell whether the write changed the schema. The statement is kept in
// `cache` (the write connection's) for the next write.
Result<uint32_t> read_schema_cookie(sqlite3* connection, StatementCache* cache);

// Run after the application's statements, before the commit. The first
// failing test decides: CaptureContractViolated, or the SQL error of a check.
// Also refused: a temp object with a reserved name (a temp table renamed to
// one would shadow the engine's own tables for unqualified names), and, when
// the main schema's cookie moved since `schema_cookie_at_begin`, a main
// object with a reserved name other than the engine's own tables and their
// indexes (a user table renamed to one could no longer be read, written,
// dropped or renamed back). Run with the capture guard clear; the checks'
// statements are kept in `cache` for the next write.
Status check_capture_contract(sqlite3* connection, uint32_t expected_page_size,
                              uint32_t* wal_frame_counter, uint32_t schema_cookie_at_begin,
                              StatementCache* cache);

}  // namespace qv
