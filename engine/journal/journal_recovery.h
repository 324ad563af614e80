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

// What a member knows at open, besides its journal, of the configuration it
// serves (its identity's).
struct ConfigurationStart {
    uint64_t configuration_id = 0;
    // It voted in the configuration before: its journal may hold records of
    // that one. A member the change added holds only records of its own.
    bool voted_in_previous = false;
    // Its applied state (the image's barrier and the commits replayed above
    // it) has passed the stop sign that began the configuration.
    bool applied_start = false;
};

// The acceptor state of a member that voted in configuration C and opens in
// K = C + 1 must hold nothing of C: K's rounds start again at 1, so an
// accept of C past the stop sign, under a ballot of C, would outrank what K
// chose and be proposed again in K. The journal names no configuration;
// the replay tells K's records from C's by the commit of the stop sign that
// began K (see StopCommit). A member that completed its change before that
// commit was made durable first may have lost it in a power cut, keeping
// its identity and registry of K and C's accepts (synced as accepted).
//
// Rule: a member that voted in C, whose applied state has not passed that
// stop sign and whose journal holds no commit of it, takes nothing of its
// journal into K's acceptor state but the trim marker, as a member that
// completes the change without a restart does. It loses nothing of K:
// - what the open keeps of a journal is a prefix of the order its records
//   were appended in: it cuts the active segment at its first torn record,
//   refuses a gap in the sequence, and a segment is synced whole at its seal
//   before the next one exists;
// - the stop sign's commit was appended before any record of K, whose core
//   exists only once the stop sign is applied, after its commit;
// - so a record of K that survived came with that commit, and a journal
//   without it holds no record of K.
// The applied state tells this apart from a journal whose oldest segments,
// the commit among them, were reclaimed: only segments below the trim slot
// go, and the image's barrier has reached it, so the applied state has then
// passed the stop sign. Nothing of C is lost either: the member votes no
// more in C, whose slots up to the stop sign it learns as commits again.
// Until its journal holds the stop sign's commit again, learned as it
// catches up, the member takes no prepare or accept (Engine's
// votes_wait_for_start): a vote of K journaled ahead of that commit would be
// read as C's by this rule, or emptied past the stop sign by the replay.
//
// K's ballots need not start above every ballot the member saw in C: no
// accept of C is in K's acceptor state (this rule, or the replay's emptying
// past the stop sign), and no election of K begins at or below the stop
// sign (a member that has not applied it does not campaign, see
// rejoin_behind_configuration_start), so no ballot of C is ever weighed
// against one of K over a value. Higher rounds would not be enough anyway:
// an accept of C left in a slot where K accepted nothing would still be
// proposed. A reopened member's promise may still count C's ballots (the
// replay raises it over every record): that only makes it refuse K's lower
// rounds until a candidate goes past them.
// Returns whether the state was emptied.
bool forget_ended_configuration(const JournalWriter& journal, AcceptorState& acceptor,
                                const ConfigurationStart& start);

}  // namespace qv
