/*
 * Asks for huge pages over only the whole 2 MiB extents inside a buffer.
 */
#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace qv::platform {

void advise_huge_pages(void* p, size_t n) {
    constexpr uintptr_t kHugePage = uintptr_t(2) << 20;
    // Start rounds up, end rounds down: 5 MiB at address 1 MiB covers [2 MiB, 6 MiB); a range with
    // no whole extent returns early.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (end <= start) return;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace qv::platform
