// The journal's own reading of a simulated member's records. The simulator
// knows where each configuration begins in a member's journal; a node's
// journal does not, and tells the configurations apart by where each stop
// sign's commit lies. Both readings must agree.
#pragma once

#include <string>

#include "tests/consensus/sim_cluster.h"

namespace qv::sim {

// Journals the member's records through the journal's writer, opens the
// journal as recovery does and reads it back. Empty when recovery accepts
// it, rebuilds the acceptor state the simulator replays for the
// configuration the member serves (nothing besides but slots it applied),
// and its reader yields, slot by slot, the commits that count; else what
// differs.
std::string check_journal_rule(const Member& m);

// A restart as the node opens it: `recovered` gets the acceptor state that
// recovery rebuilds from the member's journal, whatever configuration the
// member serves; the journal's reading is checked as above.
std::string reopen_checked(const Member& m, AcceptorState& recovered);

}  // namespace qv::sim
