// Bringing current.db back to the journal: from the newest applied barrier
// (or from genesis) plus the commits the journal holds above it.
#pragma once

#include <array>
#include <cstdint>

#include "engine/consensus/paxos_value.h"
#include "engine/journal/journal_iterator.h"
#include "engine/journal/journal_writer.h"
#include "engine/store/payload_store.h"
#include "platform/fs.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

// As long as the consensus window: an anchor query about any slot a sender
// may still pin within the window finds its digest here.
inline constexpr size_t kHistoryRingSize = 2048;

struct HistoryRingEntry {
    uint64_t slot = 0;
    Digest digest{};
};

// The engine's applied position and heads, which a rebuild sets and advances.
struct AppliedState {
    DatabaseId database_id{};
    uint64_t configuration_id = 0;  // the engine's
    uint32_t page_size = 4096;
    uint64_t barrier_generation = 0;
    Digest history_digest{};
    Digest anchor_history_digest{};  // history digest at the durable anchor
    Digest chain_head{};
    uint64_t last_write_slot = 0;
    uint64_t barrier_last_write_slot = 0;  // recorded in the newest barrier
    BatchId last_write_batch_id{};
    uint64_t applied_slot = 0;
    uint64_t durable_state_slot = 0;
    bool sealed = false;
    // The configuration id of the next history step: the one in force before
    // the last applied stop sign rose past it.
    uint64_t history_configuration_id = 0;
    std::array<HistoryRingEntry, kHistoryRingSize> history_ring{};
};

// The last slot a rebuild at open replays: the core starts from wherever the
// replay got to, so every commit the journal holds that continues it counts.
inline constexpr uint64_t kReplayWholeJournal = UINT64_MAX;

// Rebuilds current.db in the data directory, replaying commits up to
// `last_slot`. A running core hands the engine every slot above its decided
// slot, also one the journal already holds (after a restart its window keeps
// one slot per position, so it may have to learn such a commit again): a
// rebuild at runtime stops at that decided slot. The write connection must
// be closed. StateUnavailable when the journal no longer reaches what the
// image needs; ChainMismatch, PayloadMissing, payload validation and I/O
// errors otherwise (the applied slot stays where the rebuild got to).
Status rebuild_image_from_journal(JournalWriter& journal, PayloadStore& payloads, platform::Dir data_dir,
                                  AppliedState& state, uint64_t last_slot);
// The same over the journal as a snapshot of it holds, on any thread while
// the writer's owner goes on appending: segments, the newest barrier and the
// payloads the replay reads must stay in place meanwhile. OutOfMemory too.
Status rebuild_image_from_journal(const JournalSnapshot& journal, PayloadStore& payloads, platform::Dir data_dir,
                                  AppliedState& state, uint64_t last_slot);

// At open: deletes the image and both barriers, then rebuilds from genesis
// through the whole journal; refused with StateUnavailable unless the
// journal still begins at slot 1.
Status reset_local_image(JournalWriter& journal, PayloadStore& payloads, platform::Dir data_dir,
                         AppliedState& state);

}  // namespace qv
