// The nodes one round trip could not dial. A follower that has not yet
// noticed that its leader died keeps naming it, and every dial of a dead
// node costs the failed-dial pause: within a round trip, a node whose dial
// failed is not dialled again on a leader hint, and the seed rotation passes
// it over while another seed is left. The next round trip starts afresh.
#pragma once

#include <span>
#include <vector>

#include "transport/dial.h"

namespace qv {

class DownNodes {
public:
    void note_failed_dial(const DialTarget& node);
    void note_dialled(const DialTarget& node);
    bool is_down(const DialTarget& node) const;
    // seeds[cursor mod count], the cursor moved past it; down seeds are
    // passed over unless every seed is down.
    const DialTarget& next_seed(std::span<const DialTarget> seeds, uint64_t& cursor) const;

private:
    std::vector<DialTarget> down_;
};

}  // namespace qv
