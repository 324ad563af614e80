#include "engine/journal/journal_iterator.h"

namespace qv {

JournalIterator::JournalIterator(const JournalWriter& writer, uint64_t from_slot)
    : writer_(writer), sealed_index_(writer.sealed_segments.size()) {
    for (size_t i = 0; i < writer.sealed_segments.size(); i++) {
        if (writer.sealed_segments[i].last_slot >= from_slot) {
            sealed_index_ = i;
            break;
        }
    }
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
        if (sealed_index_ == writer_.sealed_segments.size()) {
            done_ = true;
        } else {
            sealed_index_++;
        }
    }
    return std::optional<PersistRecord>();
}

}  // namespace qv
