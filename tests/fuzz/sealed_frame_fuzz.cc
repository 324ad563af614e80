// The shared-secret handshake and the authenticated frames after it, as a
// client reads them from a server: the server's challenge, then sealed
// frames under the session key the challenge leads to. Each frame that is
// read is sealed again and must read back the same. The server side of the
// handshake reads a client's proof.
#include "tests/fuzz/fuzz_target.h"
#include "transport/auth_frame_format.h"
#include "transport/buffered_io.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv::fuzz {

namespace {

enum Tag : uint8_t { client_side = 0, server_side = 1, tag_count };

const Bytes& secret() {
    static const Bytes s(40, 0x5a);
    return s;
}

const HelloBytes& hello() {
    static const HelloBytes h = [] {
        Hello c;
        c.connection_class = ConnectionClass::client;
        return encode_hello(c);
    }();
    return h;
}

AuthSession session_with(const AuthSession& from, uint64_t send, uint64_t receive) {
    AuthSession s;
    s.session_key = from.session_key;
    s.send_sequence = send;
    s.receive_sequence = receive;
    s.valid = true;
    return s;
}

Bytes seal(AuthSession& session, FrameKind kind, std::span<const uint8_t> payload) {
    KeptSink sink;
    BufferedWriter out(sink);
    require(write_auth_frame(session, out, kind, payload) && out.flush(), "frame seals");
    return sink.bytes;
}

void client(std::span<const uint8_t> input) {
    InputSource source(input);
    BufferedReader in(source);
    KeptSink proof;
    BufferedWriter out(proof);
    auto session = psk_client_handshake(in, out, secret(), hello());
    if (!session) return;
    for (int i = 0; i < 16; i++) {
        uint64_t sequence = session->receive_sequence;
        auto frame = read_auth_frame(*session, in);
        if (!frame) return;
        AuthSession writer = session_with(*session, sequence, 0);
        Bytes sealed = seal(writer, frame->kind, frame->payload);
        InputSource again_source(sealed);
        BufferedReader again_in(again_source);
        AuthSession reader = session_with(*session, 0, sequence);
        auto again = read_auth_frame(reader, again_in);
        require(again && again->kind == frame->kind && again->payload == frame->payload, "sealed frame reads back");
    }
}

void server(std::span<const uint8_t> input) {
    InputSource source(input);
    BufferedReader in(source);
    KeptSink challenge;
    BufferedWriter out(challenge);
    (void)psk_authenticate_server(in, out, secret(), hello());
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    if (input.empty()) return;
    if (input[0] % tag_count == client_side) return client(input.subspan(1));
    server(input.subspan(1));
}

std::vector<Bytes> seed_inputs() {
    // A real server's challenge: its handshake writes it, then fails for want
    // of a proof.
    KeptSink challenge;
    {
        InputSource nothing({});
        BufferedReader in(nothing);
        BufferedWriter out(challenge);
        (void)psk_authenticate_server(in, out, secret(), hello());
    }
    InputSource source(challenge.bytes);
    BufferedReader in(source);
    KeptSink proof;
    BufferedWriter out(proof);
    auto session = psk_client_handshake(in, out, secret(), hello());
    require(session.has_value(), "seed handshake");
    // The frames a server would send: its sequence, like the client's, starts at 0.
    AuthSession writer = session_with(*session, 0, 0);
    Bytes stream = challenge.bytes;
    for (std::string_view text : {"{\"ok\":true}", "", "{\"ok\":false,\"error\":\"retry\"}"}) {
        Bytes sealed = seal(writer, FrameKind::client_response, to_bytes(text));
        stream.insert(stream.end(), sealed.begin(), sealed.end());
    }
    Bytes proof_frame = proof.bytes;
    return {tagged(client_side, stream), tagged(client_side, challenge.bytes), tagged(server_side, proof_frame)};
}

}  // namespace qv::fuzz
