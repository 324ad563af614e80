// Opening the consensus journal of a data directory: a fresh journal when
// there is none, otherwise MANIFEST checks, removal of stray segments, the
// active segment's repair (a finished seal, a created segment or a cut torn
// tail are the only changes), verification of every sealed segment, replay
// of every record into the acceptor state, and reconciliation with TRIM.
#pragma once

#include <memory>

#include "engine/consensus/paxos_core.h"
#include "engine/journal/journal_writer.h"
#include "engine/journal/trim_format.h"
#include "platform/fs.h"
#include "util/result.h"

namespace qv {

struct OpenedJournal {
    std::unique_ptr<JournalWriter> writer;
    // What paxos_init_voter or paxos_init_learner takes over.
    std::unique_ptr<AcceptorState> acceptor;
    // The adopted trim decision and pins from TRIM (all zero when absent).
    TrimState trim;
    // The journal was created now; there is nothing to rebuild from it.
    bool fresh = false;
};

Result<OpenedJournal> open_journal(platform::Fs& fs, platform::Dir data_dir, const DatabaseId& database_id);

}  // namespace qv
