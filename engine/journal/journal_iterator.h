// Reads the journal in order: the sealed segments in MANIFEST order (each
// verified in full as it is opened), then the active segment up to the
// writer's current end. Used to serve learn requests and to rebuild the image.
// Records are in slot order only roughly: a segment holds no slot above its
// last, but a commit learned late may lie in any later segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/consensus/paxos_output.h"
#include "engine/journal/journal_writer.h"
#include "engine/journal/segment_reader.h"
#include "util/result.h"

namespace qv {

class JournalIterator {
public:
    // Starts at the first sealed segment whose last slot reaches `from_slot`,
    // or at the active segment when none does, and passes over every segment
    // known to hold no slot up to `through_slot`: the records of slots
    // `from_slot` to `through_slot` all come, with others beside them.
    JournalIterator(const JournalWriter& writer, uint64_t from_slot, uint64_t through_slot = UINT64_MAX);

    // The next record, none at the end of the journal, or an error:
    // CorruptJournal when a sealed segment no longer matches MANIFEST, the
    // reader's and decoder's errors otherwise.
    Result<std::optional<PersistRecord>> next();

private:
    Status open_next_segment();
    // Moves on to the next segment that may hold a slot up to the bound;
    // false at the end of the journal.
    bool advance();
    bool may_hold(size_t index) const;

    const JournalWriter& writer_;
    uint64_t through_slot_;
    size_t sealed_index_;  // == the sealed count: the active segment
    SegmentReader reader_;
    bool open_ = false;
    bool done_ = false;
};

}  // namespace qv
