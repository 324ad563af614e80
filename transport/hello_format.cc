/*
 * Encodes, checks and reads the fixed 31-byte hello that opens every connection, and builds a
 * client's hello with random filler.
 */
#include "transport/hello_format.h"

#include "platform/random.h"
#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {

HelloBytes encode_hello(const Hello& hello) {
    HelloBytes out{};
    // The version always comes from kProtocolVersion, not from the Hello. The last field ends at
    // offset 31 (23 + 8), filling the array exactly.
    put_u16(out.data(), kProtocolVersion);
    out[2] = uint8_t(hello.connection_class);
    put_u32(out.data() + 3, hello.node_id);
    std::copy(hello.database_id.begin(), hello.database_id.end(), out.begin() + 7);
    put_u64(out.data() + 23, hello.configuration_id);
    return out;
}

Result<Hello> decode_hello(std::span<const uint8_t> bytes) {
    // The size check comes first; the fields read below add up to exactly 31 bytes.
    if (bytes.size() != kHelloBytes) return fail(Error::InvalidHello);
    ByteReader r(bytes);
    if (r.u16() != kProtocolVersion) return fail(Error::InvalidHello);
    uint8_t cls = r.u8();
    // Values above enrollment (2) are refused before the cast, so connection_class only ever holds
    // a named class.
    if (cls > uint8_t(ConnectionClass::enrollment)) return fail(Error::InvalidHello);
    Hello hello;
    hello.connection_class = ConnectionClass(cls);
    hello.node_id = r.u32();
    r.copy(hello.database_id.data(), hello.database_id.size());
    hello.configuration_id = r.u64();
    return hello;
}

Result<ReceivedHello> read_hello(BufferedReader& in) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(in));
    // A wrong kind or length fails before the payload is read, so no stray payload bytes are
    // consumed.
    if (header.kind != FrameKind::hello || header.payload_length != kHelloBytes) return fail(Error::InvalidHello);
    ReceivedHello received;
    QV_TRY(in.read_exact(received.bytes));
    QV_ASSIGN_OR_RETURN(received.hello, decode_hello(received.bytes));
    return received;
}

Result<HelloBytes> client_hello_bytes() {
    HelloBytes out{};
    put_u16(out.data(), kProtocolVersion);
    out[2] = uint8_t(ConnectionClass::client);
    // Bytes 3 through 30 cover the node id, database id and configuration id fields.
    QV_TRY(platform::random_bytes(std::span<uint8_t>(out.data() + 3, kHelloBytes - 3)));
    return out;
}

}  // namespace qv
