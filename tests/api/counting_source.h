// A memory source for tests: counts its live blocks and can be told to run out.
#pragma once

#include <cstdlib>

#include "engine/api/arena.h"

namespace qv {

class CountingSource final : public MemorySource {
public:
    void* allocate(size_t bytes) override {
        if (fail_after_ == 0) return nullptr;
        if (fail_after_ > 0) fail_after_--;
        live_++;
        return std::malloc(bytes);
    }
    void release(void* block) override {
        live_--;
        std::free(block);
    }
    int live() const { return live_; }
    // The next n allocations succeed, every later one fails; -1: never fail.
    void fail_after(int n) { fail_after_ = n; }

private:
    int live_ = 0;
    int fail_after_ = -1;
};

}  // namespace qv
