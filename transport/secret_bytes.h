// Bytes that held a secret are wiped when released.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/hash.h"

namespace qv {

// A move-only holder whose buffer is wiped before it is given up, whether on destruction or on
// move-assignment.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    // other is left empty, so its destructor has nothing left to wipe.
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::move(other.bytes_);
            other.bytes_.clear();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { release(); }

    std::span<const uint8_t> view() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    void release() {
        // The whole capacity is wiped, which also covers bytes past size() that may remain from
        // earlier contents.
        wipe(bytes_.data(), bytes_.capacity());
        bytes_.clear();
    }
    std::vector<uint8_t> bytes_;
};

}  // namespace qv
