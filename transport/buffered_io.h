// Buffered reading and writing over a byte stream. Each connection has one
// reader and one writer with a 64 KiB buffer each.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "transport/byte_stream.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kStreamBufferBytes = 64 * 1024;

class BufferedReader {
public:
    explicit BufferedReader(ByteSource& source, size_t capacity = kStreamBufferBytes);
    // Fills `out` completely; EndOfStream when the stream ends first.
    Status read_exact(std::span<uint8_t> out);
    // Bytes taken from the stream so far: whether a peer sent anything at all.
    uint64_t received() const { return received_; }

private:
    ByteSource& source_;
    uint64_t received_ = 0;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t end_ = 0;
};

class BufferedWriter {
public:
    explicit BufferedWriter(ByteSink& sink, size_t capacity = kStreamBufferBytes);
    // Buffers `data`; a piece larger than the free space goes out directly.
    Status write(std::span<const uint8_t> data);
    Status flush();

private:
    ByteSink& sink_;
    std::vector<uint8_t> buffer_;
    size_t used_ = 0;
};

}  // namespace qv
