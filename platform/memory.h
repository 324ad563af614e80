// Advice to the kernel about large buffers.
#pragma once

#include <cstddef>

namespace qv::platform {

// Asks for the whole 2 MiB extents of [p, p + n) to be backed by huge pages,
// before they are first touched: a buffer of tens of MiB (a large payload or
// its frame) then costs a few dozen page faults rather than thousands, which
// on some virtual machines is most of the time it takes to fill it. Advice
// only: nothing changes where the kernel declines.
void advise_huge_pages(void* p, size_t n);

}  // namespace qv::platform
