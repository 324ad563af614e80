// The hello: the 31-byte payload of every connection's first frame.
//
//   offset 0   u16  protocol version, always 10
//   offset 2   u8   connection class: 0 node, 1 client, 2 enrollment
//   offset 3   u32  node id of the sender
//   offset 7   16   database id of the sender
//   offset 23  u64  configuration id of the sender
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "transport/buffered_io.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kHelloBytes = 31;
inline constexpr uint16_t kProtocolVersion = 10;

enum class ConnectionClass : uint8_t { node = 0, client = 1, enrollment = 2 };

using HelloBytes = std::array<uint8_t, kHelloBytes>;

struct Hello {
    ConnectionClass connection_class = ConnectionClass::client;
    uint32_t node_id = 0;
    std::array<uint8_t, 16> database_id{};
    uint64_t configuration_id = 0;
};

HelloBytes encode_hello(const Hello& hello);
// InvalidHello for a wrong size, a version other than 10 or a class above 2.
Result<Hello> decode_hello(std::span<const uint8_t> bytes);

struct ReceivedHello {
    Hello hello;
    HelloBytes bytes;  // as received: the handshake hashes these
};
// Reads a connection's first frame. Anything but a hello frame of exactly 31
// bytes is InvalidHello, refused before its payload is read.
Result<ReceivedHello> read_hello(BufferedReader& in);

// A client's hello: class 1 and 28 fresh random bytes in the fields a server
// ignores for clients. They enter the handshake hashes as sent, so every
// connection's challenge, proof and session key are fresh even if the
// server's nonce were not.
Result<HelloBytes> client_hello_bytes();

}  // namespace qv
