// The integrity check: the image as SQLite sees it, the write chain from the
// newest applied barrier through every commit the journal holds, and the
// payload of every write on that walk.
#pragma once

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// What the check found; a failed check is a finding, not an error.
struct IntegrityReport {
    bool sqlite_ok = false;
    bool chain_ok = false;
    bool payloads_ok = false;

    bool all_ok() const { return sqlite_ok && chain_ok && payloads_ok; }
};

// StorageFailed on a failed engine, WriteInFlight while a write or an image
// job changes the image, the rebuild's error when one is pending; otherwise
// the report.
Result<IntegrityReport> engine_integrity_check(Engine& engine);

}  // namespace qv
