/*
 * Copies the writer's segment list, verified-segment facts and stop commits into a snapshot that
 * another thread can read, and walks the segments with one reader at a time. A sealed segment is
 * reopened against the facts recorded when it was last verified, or verified in full when there
 * are none. The active segment is read only up to the end captured at construction. next() opens
 * segments lazily, skips commits voided by a later stop commit, and advance() passes over segments
 * whose lowest slot lies above the bound.
 */
#include "engine/journal/journal_iterator.h"

#include <new>

namespace qv {

// The vector and map copies can throw, so bad_alloc is caught here and reported as OutOfMemory;
// the scalar copies after the try block cannot throw.
Result<JournalSnapshot> snapshot_journal(const JournalWriter& writer) {
    JournalSnapshot s;
    s.fs = &writer.fs();
    s.dir = writer.consensus_dir();
    try {
        s.sealed = writer.sealed_segments;
        s.sealed_facts = writer.sealed_facts();
        s.stop_commits = writer.stop_commits;
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    s.active_first_slot = writer.active_first_slot;
    s.active_end = writer.active.end_offset;
    return s;
}

// The writer's members are bound by reference, so sealed segments and active-segment facts are
// read as each segment opens, not copied.
JournalIterator::JournalIterator(const JournalWriter& writer, uint64_t from_slot, uint64_t through_slot)
    : writer_(&writer),
      through_slot_(through_slot),
      fs_(writer.fs()),
      dir_(writer.consensus_dir()),
      sealed_(writer.sealed_segments),
      sealed_facts_(writer.sealed_facts()),
      active_first_slot_(writer.active_first_slot),
      active_end_(writer.active.end_offset),
      stop_commits_(writer.stop_commits),
      sealed_index_(writer.sealed_segments.size()) {
    for (size_t i = 0; i < sealed_.size(); i++) {
        if (sealed_[i].last_slot >= from_slot) {
            sealed_index_ = i;
            break;
        }
    }
    // When the starting segment holds no slot up to the bound, this moves on at once; with done_
    // set, next() returns none without opening any file.
    if (!may_hold(sealed_index_)) done_ = !advance();
}

bool JournalIterator::may_hold(size_t index) const {
    if (writer_ == nullptr) return true;
    const uint64_t lowest =
        index < sealed_.size() ? writer_->sealed_lowest_slot(sealed_[index].first_slot) : writer_->active.lowest_slot;
    return lowest <= through_slot_;
}

bool JournalIterator::advance() {
    const size_t count = sealed_.size();
    while (sealed_index_ < count) {
        // The index is incremented before it is tested, so it can reach the sealed count, which
        // means the active segment; the loop returns false only after the active segment also
        // fails may_hold.
        sealed_index_++;
        if (may_hold(sealed_index_)) return true;
    }
    return false;
}

JournalIterator::JournalIterator(const JournalSnapshot& snapshot, uint64_t from_slot)
    : fs_(*snapshot.fs),
      dir_(snapshot.dir),
      sealed_(snapshot.sealed),
      sealed_facts_(snapshot.sealed_facts),
      active_first_slot_(snapshot.active_first_slot),
      active_end_(snapshot.active_end),
      stop_commits_(snapshot.stop_commits),
      sealed_index_(snapshot.sealed.size()) {
    for (size_t i = 0; i < sealed_.size(); i++) {
        if (sealed_[i].last_slot >= from_slot) {
            sealed_index_ = i;
            break;
        }
    }
}

Status JournalIterator::open_next_segment() {
    if (sealed_index_ < sealed_.size()) {
        const ManifestSegment& entry = sealed_[sealed_index_];
        // Hashing a whole segment for each read would cost every learn the
        // segment, not its range: one verified before is only reopened.
        if (auto known = sealed_facts_.find(entry.first_slot); known != sealed_facts_.end()) {
            QV_ASSIGN_OR_RETURN(reader_,
                                reopen_verified_segment(fs_, dir_, entry.first_slot, entry.digest, known->second.shape));
        } else {
            QV_ASSIGN_OR_RETURN(VerifiedSegment v,
                                verify_sealed_segment(fs_, dir_, segment_file_name(entry.first_slot)));
            if (v.trailer.digest != entry.digest || v.reader.header().first_slot != entry.first_slot) {
                return fail(Error::CorruptJournal);
            }
            reader_ = std::move(v.reader);
        }
    } else {
        QV_ASSIGN_OR_RETURN(reader_, SegmentReader::open(fs_, dir_, segment_file_name(active_first_slot_)));
        // Reads stop at the captured end, so records appended after construction stay unseen and a
        // half-written record is never read.
        reader_.set_end(active_end_);
    }
    open_ = true;
    return ok();
}

Result<std::optional<PersistRecord>> JournalIterator::next() {
    while (!done_) {
        if (!open_) QV_TRY(open_next_segment());
        QV_ASSIGN_OR_RETURN(std::optional<RawRecord> raw, reader_.next());
        if (raw) {
            QV_ASSIGN_OR_RETURN(PersistRecord r, decode_record_payload(raw->payload));
            if (r.kind == JournalRecordKind::commit && commit_superseded(stop_commits_, raw->header.sequence, r.slot))
                continue;
            return std::optional<PersistRecord>(std::move(r));
        }
        reader_.close();
        open_ = false;
        done_ = !advance();
    }
    return std::optional<PersistRecord>();
}

}  // namespace qv
