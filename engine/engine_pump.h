// Carrying one core step's output out into the world: records journaled (and
// synced when a promise or an accept needs it), messages released only once
// those records are durable, decided entries applied in slot order, learn
// requests served from the journal, and messages to self fed back.
#pragma once

#include "engine/engine.h"
#include "util/result.h"

namespace qv {

// Runs after every core step on the engine's output, until no message to
// self is left. I/O errors of the journal, TRIM or the image mark the engine
// failed; a failing flush callback, outbox, learn serving or looped-back
// message does not.
Status engine_pump(Engine& engine);

// The reduced pump of a standalone engine's election at open: every step's
// records are synced whatever their kinds, no failpoint is passed and no
// learn request served. Decided entries are applied as engine_pump does, so
// that slots the election decides do not hold back the first write.
Status open_time_pump(Engine& engine);

// Applies one decided entry to the image, the chains and the rings (the
// pump's step 5). Exposed for the pump's tests.
Status apply_decided_entry(Engine& engine, const DecidedEntry& entry);

// Whether applying `entry` now would write its pages into current.db, in
// place or by the image worker. The pump applies such an entry only while
// no read runs: otherwise it holds new reads back (ReadHold::apply), keeps
// the entry and those after it in `apply_backlog`, and tries again at a
// later pump, ending its hold once nothing waits for the reads. While
// `Engine::pages_wait_for_pin` is set it keeps them there without a hold.
bool apply_writes_pages(const Engine& engine, const DecidedEntry& entry);

// What one pump applies at most when the engine applies in steps
// (`Engine::apply_in_steps`): entries, and bytes of pages written in place.
// A backlog of thousands of entries (left by a long read, or by a transfer
// pin that kept pages out of current.db) would otherwise hold the node
// mutex for as long as they all take; a step keeps a hold to a few
// milliseconds, and the node's later pumps (every tick at the latest) apply
// the rest in order, consensus, `status` and reads going on between them.
inline constexpr size_t kApplyStepEntries = 128;
inline constexpr uint64_t kApplyStepPageBytes = uint64_t(4) << 20;

// Syncs the active journal segment; a failure marks the engine failed.
Status sync_journal(Engine& engine);

// A write with at least this many bytes of pages, applied straight into
// current.db by a node with an image worker, has them written there
// without the node mutex; smaller ones are written in place.
inline constexpr uint64_t kWorkerPagesMinBytes = uint64_t(1) << 20;

// What the image worker needs to write the pages of `Engine::pages_due`
// without the node mutex, copied under it.
struct PagesJob {
    platform::Fs* fs = nullptr;
    platform::Dir root;
    PayloadStore* payloads = nullptr;
    DatabaseId database_id{};
    uint32_t page_size = 0;
    DecidedEntry entry;
};

// Node mutex held: the job `pages_due` names, which it clears.
PagesJob take_pages_job(Engine& engine);
// Without the node mutex, `image_busy` set: checks the payload whole and
// writes its pages into current.db. The errors of the check or the file.
Status write_job_pages(const PagesJob& job);
// Node mutex held, the worker done: the pages recorded as in the image, or
// the engine failed with the worker's error; `image_busy` cleared.
Status finish_pages_job(Engine& engine, const PagesJob& job, const Status& written);

}  // namespace qv
