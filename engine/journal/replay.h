// Replaying journal records into the acceptor state at open, and applying a
// single acceptor record with the live rules (used for the ballots of segment
// trailers and MANIFEST, and for TRIM).
#pragma once

#include <cstdint>
#include <optional>

#include "engine/consensus/paxos_core.h"
#include "engine/consensus/paxos_output.h"
#include "engine/journal/journal_writer.h"
#include "engine/journal/segment_reader.h"
#include "util/result.h"

namespace qv {

struct ReplayState {
    AcceptorState& acceptor;
    std::optional<uint64_t> expected_sequence;  // none until the first record
};

// PromiseRegression, InvalidSlot, WindowOverrun, ConflictingValue,
// ConflictingCommit, TrimRegression.
Status apply_acceptor_record(AcceptorState& state, const PersistRecord& record);

// Ends the process when a window entry sits off its position or holds an
// accepted ballot above the promised one.
void check_acceptor_state(const AcceptorState& state);

// One record read at open: SequenceGap, or CorruptJournal for a record that
// does not decode or conflicts with the state. Raises the writer's next
// sequence, highest ballot and highest journaled slot. Returns the decoded
// record.
Result<PersistRecord> replay_record(JournalWriter& writer, const RawRecord& raw, ReplayState& state);

}  // namespace qv
