#include "engine/consensus/core_fatal.h"

#include <cstdlib>

#include "platform/stderr_lock.h"

namespace qv {

void paxos_fatal(std::string_view text) {
    platform::write_stderr_line({text});
    // No exit handlers: nothing more may reach the journal or the network.
    std::_Exit(3);
}

}  // namespace qv
