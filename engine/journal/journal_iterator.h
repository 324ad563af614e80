// Reads the journal in order: the sealed segments in MANIFEST order (each
// checked to be the file verified in full at its seal or the journal's
// open, its records each checked as they are read), then the active
// segment up to the writer's current end. Used to serve learn requests and to rebuild the image.
// Records are in slot order only roughly: a segment holds no slot above its
// last, but a commit learned late may lie in any later segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "engine/consensus/paxos_output.h"
#include "engine/journal/journal_writer.h"
#include "engine/journal/segment_reader.h"
#include "util/result.h"

namespace qv {

// The journal as its writer's owner saw it at one moment: the sealed
// segments then listed, and the active segment up to its end then. Those
// bytes never change (appends go past the end, a seal adds a trailer there,
// and only reclamation, one pass at a time, deletes segments), so a
// snapshot is read on any thread while the owner goes on appending. The
// writer must outlive it.
struct JournalSnapshot {
    platform::Fs* fs = nullptr;
    platform::Dir dir;
    std::vector<ManifestSegment> sealed;
    std::map<uint64_t, JournalWriter::SealedFacts> sealed_facts;
    uint64_t active_first_slot = 0;
    uint64_t active_end = 0;
    std::vector<StopCommit> stop_commits;

    uint64_t first_retained_slot() const { return sealed.empty() ? active_first_slot : sealed.front().first_slot; }
};

// Owner of the writer only. OutOfMemory.
Result<JournalSnapshot> snapshot_journal(const JournalWriter& writer);

class JournalIterator {
public:
    // Starts at the first sealed segment whose last slot reaches `from_slot`,
    // or at the active segment when none does, and passes over every segment
    // known to hold no slot up to `through_slot`: the records of slots
    // `from_slot` to `through_slot` all come, with others beside them.
    JournalIterator(const JournalWriter& writer, uint64_t from_slot, uint64_t through_slot = UINT64_MAX);
    // The snapshot from the first sealed segment whose last slot reaches
    // `from_slot` (the whole of it by default); it must outlive the iterator.
    explicit JournalIterator(const JournalSnapshot& snapshot, uint64_t from_slot = 0);

    // The next record, none at the end of the journal, or an error. A
    // commit that a later stop sign's commit makes void (see StopCommit) is
    // passed over: every reader takes, for each slot, the record of the
    // configuration the slot belongs to. Errors:
    // CorruptJournal when a sealed segment is no longer the file verified
    // (or, verified again, no longer matches MANIFEST), the reader's and
    // decoder's errors otherwise.
    Result<std::optional<PersistRecord>> next();

private:
    Status open_next_segment();
    // Moves on to the next segment that may hold a slot up to the bound;
    // false at the end of the journal.
    bool advance();
    bool may_hold(size_t index) const;

    // A writer's are read as each segment opens, a snapshot's stay fixed.
    // Only an iterator over the writer itself knows the lowest slot of each
    // segment: a snapshot is read from its start on.
    const JournalWriter* writer_ = nullptr;
    uint64_t through_slot_ = UINT64_MAX;
    platform::Fs& fs_;
    platform::Dir dir_;
    const std::vector<ManifestSegment>& sealed_;
    const std::map<uint64_t, JournalWriter::SealedFacts>& sealed_facts_;
    const uint64_t& active_first_slot_;
    const uint64_t& active_end_;
    const std::vector<StopCommit>& stop_commits_;
    size_t sealed_index_;  // == the sealed count: the active segment
    SegmentReader reader_;
    bool open_ = false;
    bool done_ = false;
};

}  // namespace qv
