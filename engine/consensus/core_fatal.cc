#include "engine/consensus/core_fatal.h"

#include <unistd.h>

#include <string>

namespace qv {

void paxos_fatal(std::string_view text) {
    // One write so the line cannot interleave with another thread's output.
    std::string line(text);
    line.push_back('\n');
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n <= 0) break;
        p += n;
        left -= size_t(n);
    }
    ::_exit(3);
}

}  // namespace qv
