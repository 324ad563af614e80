// The consensus core's way out when one of its own invariants breaks: the
// state can no longer be trusted, so nothing more may be persisted or sent.
#pragma once

#include <string_view>

namespace qv {

// Writes `text` and a line end to standard error and ends the process with
// exit code 3, running no exit handlers.
[[noreturn]] void paxos_fatal(std::string_view text);

}  // namespace qv
