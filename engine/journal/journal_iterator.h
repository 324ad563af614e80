// Reads the whole journal in order: the sealed segments in MANIFEST order
// (each verified in full as it is opened), then the active segment up to the
// writer's current end. Used to serve learn requests and to rebuild the image.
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
    // or at the active segment when none does.
    JournalIterator(const JournalWriter& writer, uint64_t from_slot);

    // The next record, none at the end of the journal, or an error:
    // CorruptJournal when a sealed segment no longer matches MANIFEST, the
    // reader's and decoder's errors otherwise.
    Result<std::optional<PersistRecord>> next();

private:
    Status open_next_segment();

    const JournalWriter& writer_;
    size_t sealed_index_;  // == the sealed count: the active segment
    SegmentReader reader_;
    bool open_ = false;
    bool done_ = false;
};

}  // namespace qv
