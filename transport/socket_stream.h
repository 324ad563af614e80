// A plain socket as a byte stream.
#pragma once

#include "platform/socket.h"
#include "transport/byte_stream.h"

namespace qv {

// Adapts a platform socket to both byte-stream interfaces. Each call goes straight to the platform
// receive or send, with no buffering of its own.
class SocketStream final : public ByteSource, public ByteSink {
public:
    explicit SocketStream(platform::Socket socket) : socket_(socket) {}
    Result<size_t> read_some(std::span<uint8_t> out) override {
        return platform::recv_some(socket_, out);
    }
    Status write_all(std::span<const uint8_t> data) override {
        return platform::send_all(socket_, data);
    }

private:
    platform::Socket socket_;
};

}  // namespace qv
