// The two ends of a byte stream that frames are read from and written to:
// a plain socket, a TLS session, or memory in tests.
#pragma once

#include <cstdint>
#include <span>

#include "util/result.h"

namespace qv {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads at least one byte when any can come; 0 means the stream ended.
    virtual Result<size_t> read_some(std::span<uint8_t> out) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Status write_all(std::span<const uint8_t> data) = 0;
};

}  // namespace qv
