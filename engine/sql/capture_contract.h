// The check that the application's statements left the write connection as
// the capture needs it: inside the transaction, WAL journal, the page size
// the capture expects, the engine's WAL hook in place.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "util/result.h"

namespace qv {

// Run after the application's statements, before the commit. The first
// failing test decides: CaptureContractViolated, or the SQL error of a check.
// Also refused: a temp object with a reserved name (a temp table renamed to
// one would shadow the engine's own tables for unqualified names).
Status check_capture_contract(sqlite3* connection, uint32_t expected_page_size,
                              uint32_t* wal_frame_counter);

}  // namespace qv
