#include "platform/random.h"

#include <errno.h>
#include <sys/random.h>

namespace qv::platform {

Status random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::Unexpected);
        }
        done += size_t(n);
    }
    return ok();
}

Result<uint64_t> random_u64() {
    uint8_t b[8];
    QV_TRY(random_bytes(b));
    uint64_t v = 0;
    for (uint8_t x : b) v = v << 8 | x;
    return v;
}

}  // namespace qv::platform
