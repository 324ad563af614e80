#include "engine/journal/journal_iterator.h"

namespace qv {

JournalIterator::JournalIterator(const JournalWriter& writer, uint64_t from_slot, uint64_t through_slot)
    : writer_(writer), through_slot_(through_slot), sealed_index_(writer.sealed_segments.size()) {
    for (size_t i = 0; i < writer.sealed_segments.size(); i++) {
        if (writer.sealed_segments[i].last_slot >= from_slot) {
            sealed_index_ = i;
            break;
        }
    }
    if (!may_hold(sealed_index_)) done_ = !advance();
}

bool JournalIterator::may_hold(size_t index) const {
    const auto& sealed = writer_.sealed_segments;
    const uint64_t lowest =
        index < sealed.size() ? writer_.sealed_lowest_slot(sealed[index].first_slot) : writer_.active.lowest_slot;
    return lowest <= through_slot_;
}

bool JournalIterator::advance() {
    const size_t count = writer_.sealed_segments.size();
    while (sealed_index_ < count) {
        sealed_index_++;
        if (may_hold(sealed_index_)) return true;
    }
    return false;
}

Status JournalIterator::open_next_segment() {
    const auto& sealed = writer_.sealed_segments;
    if (sealed_index_ < sealed.size()) {
        const ManifestSegment& entry = sealed[sealed_index_];
        QV_ASSIGN_OR_RETURN(VerifiedSegment v, verify_sealed_segment(writer_.fs(), writer_.consensus_dir(),
                                                                     segment_file_name(entry.first_slot)));
        if (v.trailer.digest != entry.digest || v.reader.header().first_slot != entry.first_slot) {
            return fail(Error::CorruptJournal);
        }
        reader_ = std::move(v.reader);
    } else {
        QV_ASSIGN_OR_RETURN(reader_, SegmentReader::open(writer_.fs(), writer_.consensus_dir(),
                                                         segment_file_name(writer_.active_first_slot)));
        reader_.set_end(writer_.active.end_offset);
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
            return std::optional<PersistRecord>(std::move(r));
        }
        reader_.close();
        open_ = false;
        done_ = !advance();
    }
    return std::optional<PersistRecord>();
}

}  // namespace qv
