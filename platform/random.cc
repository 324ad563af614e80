#include "platform/random.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace qv::platform {
namespace {

constexpr size_t kStoreMapping = 4096;

// Bytes not yet handed out are bytes[0 .. left); each is cleared once given.
struct Store {
    uint32_t left;
    uint8_t bytes[kStoreMapping - sizeof(uint32_t)];
};
static_assert(sizeof(Store) == kStoreMapping);

// Draws at least this large skip the store: a system call is then small
// beside the bytes, and the store keeps its bytes for small draws.
constexpr size_t kDirectDraw = 256;

// The calling thread's store, mapped on first use and marked to be wiped in
// a forked child (left reads 0 there, so the child fills it anew). Null when
// the kernel refuses the mapping or the marking: draws then go to getrandom.
class ThreadStore {
public:
    ThreadStore() = default;
    ThreadStore(const ThreadStore&) = delete;
    ThreadStore& operator=(const ThreadStore&) = delete;
    // A draw from a later thread-exit destructor goes to getrandom.
    ~ThreadStore() {
        if (store_ != nullptr) munmap(store_, kStoreMapping);
        store_ = nullptr;
        mapped_ = true;
    }

    Store* get() {
        if (!mapped_) {
            mapped_ = true;
            void* p = mmap(nullptr, kStoreMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) return nullptr;
            if (madvise(p, kStoreMapping, MADV_WIPEONFORK) != 0) {
                munmap(p, kStoreMapping);
                return nullptr;
            }
            store_ = static_cast<Store*>(p);
        }
        return store_;
    }

private:
    bool mapped_ = false;
    Store* store_ = nullptr;
};

thread_local ThreadStore t_store;

}  // namespace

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

Status random_bytes_buffered(std::span<uint8_t> out) {
    Store* store = out.size() < kDirectDraw ? t_store.get() : nullptr;
    if (store == nullptr) return random_bytes(out);
    while (!out.empty()) {
        if (store->left == 0) {
            QV_TRY(random_bytes(store->bytes));
            store->left = sizeof store->bytes;
        }
        size_t n = std::min<size_t>(out.size(), store->left);
        uint8_t* from = store->bytes + store->left - n;
        std::memcpy(out.data(), from, n);
        std::memset(from, 0, n);
        store->left -= uint32_t(n);
        out = out.subspan(n);
    }
    return ok();
}

}  // namespace qv::platform
