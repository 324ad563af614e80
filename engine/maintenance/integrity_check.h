// The integrity check: the image as SQLite sees it, the write chain from the
// newest applied barrier through every commit the journal holds, and the
// payload of every write on that walk.
//
// A node runs it in steps, so that the work that grows with the image, the
// journal and the payloads runs without its mutex: the plan takes what fixes
// the state (the barrier, a snapshot of the journal, whether an image
// exists), the image is checked on a read connection whose snapshot the
// caller begins beside the plan, the walk reads the journal snapshot, and
// the owner then tells a finding of something missing apart from what a
// reclamation removed meanwhile as it was meant to.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "engine/engine.h"
#include "engine/journal/journal_iterator.h"
#include "util/result.h"

namespace qv {

// What the check found; a failed check is a finding, not an error.
struct IntegrityReport {
    bool sqlite_ok = false;
    bool chain_ok = false;
    bool payloads_ok = false;

    bool all_ok() const { return sqlite_ok && chain_ok && payloads_ok; }
};

// Where the chain walk starts: the heads of the newest applied barrier on
// disk (the genesis without one), and the first slot after it.
struct ChainStart {
    Digest head{};
    uint64_t last_write_slot = 0;
    uint64_t next_slot = 1;
};

struct IntegrityPlan {
    DatabaseId database_id{};
    uint32_t page_size = 0;
    PayloadStore* payloads = nullptr;
    ChainStart start;
    // The journal when the plan was made, without the sealed segments that
    // end below the walk's first slot.
    JournalSnapshot journal;
    // Without current.db there is nothing for SQLite to check: right only
    // while nothing has been decided.
    bool has_image = true;
    bool no_image_ok = false;
};

// Owner of the engine: StorageFailed on a failed engine, WriteInFlight while
// a write executes, the rebuild's error when one is pending, OutOfMemory;
// otherwise the plan.
Result<IntegrityPlan> plan_integrity_check(Engine& engine);

// "pragma integrity_check" on the connection (on its read snapshot, when one
// is begun) answers "ok".
bool image_passes_integrity_check(sqlite3* connection);

struct IntegrityWalk {
    bool chain_ok = true;
    bool payloads_ok = true;
    // A segment or a payload file was not there to read.
    bool missing = false;
};

// Without the owner: the chain from the plan's start through every commit
// of its journal snapshot, in slot order, and the payload of each write on
// it. The store and the journal's writer must outlive the call.
IntegrityWalk walk_integrity(const IntegrityPlan& plan);

// Owner of the engine, after a walk that found something missing: whether a
// reclamation has since taken segments of the plan's snapshot, so that what
// went missing may have gone as it was meant to and the walk proves nothing.
bool integrity_walk_overtaken(const Engine& engine, const IntegrityPlan& plan);

// The whole check in place, for an owner with no thread to spare: the
// plan's errors, WriteInFlight while an image job owns the image;
// otherwise the report.
Result<IntegrityReport> engine_integrity_check(Engine& engine);

}  // namespace qv
