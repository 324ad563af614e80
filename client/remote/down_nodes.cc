/*
 * DownNodes keeps the dial targets that failed during one round trip, matched by listening place
 * rather than by node id. A successful dial removes the place again, and next_seed steps the
 * rotation cursor past down seeds.
 */
#include "client/remote/down_nodes.h"

#include <algorithm>

namespace qv {
namespace {

// The same listener, whichever node id a TLS dial expects there.
bool same_place(const DialTarget& a, const DialTarget& b) {
    // If either side has a unix path, only an equal unix path matches; host and port are compared
    // only between two TCP targets.
    if (a.unix_path || b.unix_path) return a.unix_path == b.unix_path;
    return a.host == b.host && a.port == b.port;
}

}  // namespace

void DownNodes::note_failed_dial(const DialTarget& node) {
    // A place is listed at most once.
    if (!is_down(node)) down_.push_back(node);
}

void DownNodes::note_dialled(const DialTarget& node) {
    std::erase_if(down_, [&](const DialTarget& d) { return same_place(d, node); });
}

bool DownNodes::is_down(const DialTarget& node) const {
    return std::any_of(down_.begin(), down_.end(), [&](const DialTarget& d) { return same_place(d, node); });
}

const DialTarget& DownNodes::next_seed(std::span<const DialTarget> seeds, uint64_t& cursor) const {
    // The loop skips at most count - 1 down seeds. With 3 seeds, cursor 4 and seeds[1] down, the
    // cursor moves to 5, seeds[2] is returned, and the cursor is left at 6.
    for (size_t i = 0; i + 1 < seeds.size() && is_down(seeds[cursor % seeds.size()]); i++) cursor++;
    return seeds[cursor++ % seeds.size()];
}

}  // namespace qv
