/*
 * Tests the shared-secret handshake and the authenticated frames that use its session key.
 * Handshakes run either over a real socket pair, with the server on its own thread, or against
 * in-memory sources and sinks. In memory, a chunk size of one byte lets a test count exactly how
 * many bytes a side read before it refused. Frame tests seal frames with one AuthSession and read
 * them with another that holds the same key. They check the layout, the sequence counters, what
 * the MAC covers, and that a refused frame leaves the receive sequence unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/transport/test_support.h"
#include "transport/auth_frame_format.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"
#include "transport/psk_labels.h"
#include "transport/socket_stream.h"
#include "util/hash.h"
#include "util/le.h"

namespace qv {
namespace {

using test::MemorySink;
using test::MemorySource;

// Both secrets are 39 bytes and differ only in the case of one letter, so a handshake between them
// shows that a single changed byte is caught.
const std::vector<uint8_t> kSecret = test::to_bytes("0123456789abcdef0123456789abcdef-secret");
const std::vector<uint8_t> kOtherSecret = test::to_bytes("0123456789abcdef0123456789abcdef-Secret");

struct HandshakeOutcome {
    // Both sides start as failures carrying Error::None until run_handshake stores each side's
    // result.
    Result<AuthSession> client = fail(Error::None);
    Result<AuthSession> server = fail(Error::None);
};

// Runs both sides over a socket pair, each on its own thread of control.
HandshakeOutcome run_handshake(std::span<const uint8_t> client_secret, std::span<const uint8_t> server_secret,
                               const HelloBytes& client_hello, const HelloBytes& server_hello) {
    auto pair = platform::socket_pair();
    EXPECT_TRUE(pair);
    auto [client_socket, server_socket] = *pair;
    HandshakeOutcome outcome;
    // The server needs its own thread because each side blocks while reading the other's frames;
    // each thread writes only its own field of outcome.
    auto server_thread = platform::Thread::spawn([&] {
        SocketStream stream(server_socket);
        BufferedReader in(stream);
        BufferedWriter out(stream);
        outcome.server = psk_authenticate_server(in, out, server_secret, server_hello);
        // Shutting the socket down after the server returns lets a client that is still waiting
        // for a frame see end of stream instead of blocking.
        platform::shutdown_socket(server_socket);
    });
    EXPECT_TRUE(server_thread);
    {
        SocketStream stream(client_socket);
        BufferedReader in(stream);
        BufferedWriter out(stream);
        outcome.client = psk_client_handshake(in, out, client_secret, client_hello);
        // A failed client closes its connection, which the server sees.
        platform::shutdown_socket(client_socket);
    }
    // The thread is joined before either socket is closed, because the server's stream still uses
    // server_socket until then.
    server_thread->join();
    platform::close_socket(client_socket);
    platform::close_socket(server_socket);
    return outcome;
}

struct HandshakeCase {
    const char* name;
    bool client_secret_differs;
    bool server_secret_differs;
    bool hello_altered;
    Error client_error;
    Error server_error;
};

TEST(PskHandshake, OverASocketPair) {
    // In every failing case the client rejects what the server sent with AuthenticationFailed and
    // hangs up, so the server, still waiting to read, ends with EndOfStream.
    const HandshakeCase cases[] = {
        {"same secret", false, false, false, Error::None, Error::None},
        {"wrong secret at the server", false, true, false, Error::AuthenticationFailed, Error::EndOfStream},
        {"wrong secret at the client", true, false, false, Error::AuthenticationFailed, Error::EndOfStream},
        {"hello altered on the way", false, false, true, Error::AuthenticationFailed, Error::EndOfStream},
    };
    for (const HandshakeCase& c : cases) {
        SCOPED_TRACE(c.name);
        HelloBytes hello = *client_hello_bytes();
        HelloBytes seen = hello;
        // Only the server's copy of the hello changes; the client keeps the hello it sent, so the
        // two sides bind different hellos.
        if (c.hello_altered) seen[5] ^= 1;
        auto outcome = run_handshake(c.client_secret_differs ? kOtherSecret : kSecret,
                                     c.server_secret_differs ? kOtherSecret : kSecret, hello, seen);
        if (c.client_error == Error::None) {
            ASSERT_TRUE(outcome.client) << error_name(outcome.client.error());
            ASSERT_TRUE(outcome.server) << error_name(outcome.server.error());
            EXPECT_TRUE(outcome.client->valid);
            // On success both ends hold the same key, and neither counter has moved, so the first
            // authenticated frame will use sequence 0.
            EXPECT_EQ(outcome.client->session_key, outcome.server->session_key);
            EXPECT_EQ(outcome.client->send_sequence, 0u);
            EXPECT_EQ(outcome.server->receive_sequence, 0u);
            continue;
        }
        ASSERT_FALSE(outcome.client);
        EXPECT_EQ(error_name(outcome.client.error()), error_name(c.client_error));
        ASSERT_FALSE(outcome.server);
        EXPECT_EQ(error_name(outcome.server.error()), error_name(c.server_error));
    }
}

TEST(PskHandshake, EveryConnectionGetsAFreshKey) {
    HelloBytes hello = *client_hello_bytes();
    // The same secret and the same hello, used twice, still give different keys, so each handshake
    // brings something fresh into its key.
    auto first = run_handshake(kSecret, kSecret, hello, hello);
    auto second = run_handshake(kSecret, kSecret, hello, hello);
    ASSERT_TRUE(first.client && second.client);
    EXPECT_NE(first.client->session_key, second.client->session_key);
    // Client hellos differ in their 28 unused bytes, and keep version and class.
    HelloBytes other = *client_hello_bytes();
    EXPECT_NE(hello, other);
    auto decoded = decode_hello(other);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->connection_class, ConnectionClass::client);
}

// The server's side of a handshake, recorded for replay tests.
std::vector<uint8_t> recorded_challenge(const HelloBytes& hello) {
    MemorySink sink;
    BufferedWriter out(sink);
    // The empty source makes the server's first read fail after it has already written and flushed
    // its challenge, so sink holds that frame alone.
    MemorySource nothing({});
    BufferedReader in(nothing);
    auto server = psk_authenticate_server(in, out, kSecret, hello);
    EXPECT_FALSE(server);
    return sink.bytes;
}

TEST(PskHandshake, RecordedChallengeDoesNotFoolAFreshClient) {
    HelloBytes old_hello = *client_hello_bytes();
    // The challenge was recorded for an older hello; the new hello differs, so nothing in the old
    // challenge can match it.
    std::vector<uint8_t> challenge = recorded_challenge(old_hello);
    MemorySource source(challenge);
    BufferedReader in(source);
    MemorySink sink;
    BufferedWriter out(sink);
    auto replayed = psk_client_handshake(in, out, kSecret, *client_hello_bytes());
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error(), Error::AuthenticationFailed);
    // The empty sink shows the client writes its own proof only after the server's proof has
    // checked out.
    EXPECT_TRUE(sink.bytes.empty());
}

TEST(PskHandshake, ClientRefusesWrongChallengeFramesBeforeTheirPayload) {
    HelloBytes hello = *client_hello_bytes();
    std::vector<uint8_t> good = recorded_challenge(hello);
    struct Case {
        const char* name;
        uint32_t length;
        uint8_t kind;
        Error error;
    };
    // Each case rewrites the 5-byte header of a genuine challenge, whose length field of 65 counts
    // one kind byte plus a 64-byte payload.
    const Case cases[] = {
        {"challenge of 63 bytes", 64, 14, Error::AuthenticationFailed},
        {"challenge of 65 bytes", 66, 14, Error::AuthenticationFailed},
        {"proof kind instead", 65, 15, Error::AuthenticationFailed},
        {"client response kind", 65, 12, Error::AuthenticationFailed},
        {"invalid kind", 65, 31, Error::InvalidFrame},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        // put_u32 rewrites the length field at offset 0; byte 4 is the kind.
        put_u32(bytes.data(), c.length);
        bytes[4] = c.kind;
        // A chunk size of 1 and a reader buffer of 1 make each read pull one byte, so consumed()
        // counts exactly the bytes the client asked for.
        MemorySource source(bytes, 1);
        BufferedReader in(source, 1);
        MemorySink sink;
        BufferedWriter out(sink);
        auto result = psk_client_handshake(in, out, kSecret, hello);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_name(result.error()), error_name(c.error));
        // Only the header was read; the payload is still in the stream.
        EXPECT_EQ(source.consumed(), 5u);
        EXPECT_TRUE(sink.bytes.empty());
    }
    // The genuine challenge, cut inside the server proof.
    std::vector<uint8_t> cut(good.begin(), good.end() - 10);
    MemorySource source(cut);
    BufferedReader in(source);
    MemorySink sink;
    BufferedWriter out(sink);
    auto result = psk_client_handshake(in, out, kSecret, hello);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::EndOfStream);
}

TEST(PskHandshake, ServerRefusesWrongOrCutProofs) {
    HelloBytes hello = *client_hello_bytes();
    struct Case {
        const char* name;
        std::vector<uint8_t> stream;
        Error error;
        size_t consumed;  // bytes the server read
    };
    // This is the header of a proof frame: length 33, which is one kind byte plus a 32-byte proof,
    // and kind 15, the kind the client test names as the proof kind.
    std::vector<uint8_t> proof_frame = {33, 0, 0, 0, 15};
    std::vector<uint8_t> full = proof_frame;
    full.resize(5 + 32, 0x11);
    // Keeps the header and 20 of the 32 proof bytes, 25 bytes in all.
    std::vector<uint8_t> cut(full.begin(), full.begin() + 5 + 20);
    // A length of 32 announces a proof of only 31 bytes.
    std::vector<uint8_t> short_proof = {32, 0, 0, 0, 15};
    short_proof.resize(5 + 31, 0x11);
    std::vector<uint8_t> wrong_kind = full;
    wrong_kind[4] = 11;
    // The consumed values show where each refusal happens: 37 means the whole proof was read and
    // then compared, 25 means everything available was read, 5 means the header alone decided, and
    // 0 means the stream was empty.
    const Case cases[] = {
        {"wrong proof", full, Error::AuthenticationFailed, 37},
        {"cut inside the proof", cut, Error::EndOfStream, 25},
        {"proof of 31 bytes", short_proof, Error::AuthenticationFailed, 5},
        {"request instead of proof", wrong_kind, Error::AuthenticationFailed, 5},
        {"nothing", {}, Error::EndOfStream, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource source(c.stream, 1);
        BufferedReader in(source, 1);
        MemorySink sink;
        BufferedWriter out(sink);
        auto result = psk_authenticate_server(in, out, kSecret, hello);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_name(result.error()), error_name(c.error));
        EXPECT_EQ(source.consumed(), c.consumed);
        EXPECT_EQ(sink.bytes.size(), 5u + 64u);  // the challenge went out first
    }
}

TEST(PskHandshake, ShortSecretIsRefused) {
    HelloBytes hello = *client_hello_bytes();
    // A 31-byte secret is refused by both sides before either reads or writes anything, so the
    // same empty streams serve both calls.
    std::vector<uint8_t> short_secret(31, 'x');
    MemorySource source({});
    BufferedReader in(source);
    MemorySink sink;
    BufferedWriter out(sink);
    auto client = psk_client_handshake(in, out, short_secret, hello);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), Error::SecretTooShort);
    auto server = psk_authenticate_server(in, out, short_secret, hello);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), Error::SecretTooShort);
    EXPECT_TRUE(sink.bytes.empty());
}

// Two ends of an authenticated connection sharing a key.
struct SessionPair {
    AuthSession a;
    AuthSession b;
    // a and b share a key of 0x42 bytes and are marked valid, so frames sealed by a can be read by
    // b without a handshake.
    SessionPair() {
        a.session_key.fill(0x42);
        a.valid = true;
        b.session_key.fill(0x42);
        b.valid = true;
    }
};

// Seals one frame, which advances s.send_sequence, and returns exactly the bytes written.
std::vector<uint8_t> seal(AuthSession& s, FrameKind kind, std::string_view payload) {
    MemorySink sink;
    BufferedWriter out(sink);
    EXPECT_TRUE(write_auth_frame(s, out, kind, test::to_bytes(payload)));
    EXPECT_TRUE(out.flush());
    return sink.bytes;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AuthFrame, LayoutAndSequences) {
    SessionPair s;
    std::vector<uint8_t> empty = seal(s.a, FrameKind::client_request, "");
    // An empty frame is 45 bytes: 4 of length, 1 of kind, 8 of sequence and a 32-byte MAC. The
    // length field, 41, counts everything after itself, and a 3-byte payload raises it to 44.
    ASSERT_EQ(empty.size(), 45u);
    EXPECT_EQ(get_u32(empty.data()), 41u);
    // The sequence starts right after the kind byte, at offset 5.
    EXPECT_EQ(get_u64(empty.data() + 5), 0u);
    std::vector<uint8_t> second = seal(s.a, FrameKind::client_request, "abc");
    EXPECT_EQ(get_u32(second.data()), 44u);
    EXPECT_EQ(get_u64(second.data() + 5), 1u);
    EXPECT_EQ(s.a.send_sequence, 2u);

    MemorySource source(concat({empty, second}));
    BufferedReader in(source);
    auto first = read_auth_frame(s.b, in);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, FrameKind::client_request);
    EXPECT_TRUE(first->payload.empty());
    auto next = read_auth_frame(s.b, in);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->payload, test::to_bytes("abc"));
    EXPECT_EQ(s.b.receive_sequence, 2u);
}

// A payload of several MAC pieces, the last one partial: read back whole, and
// one flipped byte deep inside it refuses the frame. Progress is reported
// after every piece but the last, written and read.
TEST(AuthFrame, LargePayloadIsSealedAcrossItsPieces) {
    // (5 << 19) + 7 = 2621447 bytes, filled with a pattern that changes with position, so a piece
    // out of place would not compare equal.
    std::vector<uint8_t> payload((5u << 19) + 7);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = uint8_t(i * 31 + (i >> 12));
    SessionPair s;
    MemorySink sink;
    BufferedWriter out(sink);
    int written = 0;
    ASSERT_TRUE(write_auth_frame(s.a, out, FrameKind::payload_data, payload, [&] { written++; }));
    ASSERT_TRUE(out.flush());
    // The callback fires between written pieces of kFrameWritePiece bytes, so a payload of n
    // pieces reports n - 1 times.
    EXPECT_EQ(written, int((payload.size() + kFrameWritePiece - 1) / kFrameWritePiece) - 1);
    std::vector<uint8_t> tampered = sink.bytes;
    // Offset 13 skips the length, kind and sequence, so this flips payload byte (3 << 19) + 5,
    // deep inside the frame.
    tampered[13 + (3u << 19) + 5] ^= 0x10;

    // A separate session reads the tampered copy, so s.b's receive sequence is still 0 for the
    // genuine read below.
    AuthSession fresh;
    fresh.session_key = s.b.session_key;
    fresh.valid = true;
    MemorySource bad_source(tampered);
    BufferedReader bad_in(bad_source);
    auto refused = read_auth_frame(fresh, bad_in);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::AuthenticationFailed);

    MemorySource source(sink.bytes);
    BufferedReader in(source);
    int read_pieces = 0;
    auto read = read_auth_frame(s.b, in, [&] { read_pieces++; });
    ASSERT_TRUE(read) << error_name(read.error());
    EXPECT_EQ(read->kind, FrameKind::payload_data);
    EXPECT_TRUE(read->payload == payload);
    // Reading reports once per kStreamBufferBytes of payload, again one fewer than the number of
    // pieces.
    EXPECT_EQ(read_pieces, int((payload.size() + kStreamBufferBytes - 1) / kStreamBufferBytes) - 1);

    // A frame of one piece is never part way across.
    MemorySink small_sink;
    BufferedWriter small_out(small_sink);
    // The counters carry over from the large frame; a 4-byte payload fits in one piece, so neither
    // callback fires and both totals stay the same.
    ASSERT_TRUE(write_auth_frame(s.a, small_out, FrameKind::consensus_message, test::to_bytes("beat"), [&] { written++; }));
    ASSERT_TRUE(small_out.flush());
    MemorySource small_source(small_sink.bytes);
    BufferedReader small_in(small_source);
    ASSERT_TRUE(read_auth_frame(s.b, small_in, [&] { read_pieces++; }));
    EXPECT_EQ(written, int((payload.size() + kFrameWritePiece - 1) / kFrameWritePiece) - 1);
    EXPECT_EQ(read_pieces, int((payload.size() + kStreamBufferBytes - 1) / kStreamBufferBytes) - 1);
}

TEST(AuthFrame, TamperedFramesAreRefusedWithoutAdvancing) {
    struct Case {
        const char* name;
        // Builds the bytes to deliver from frames 0 and 1 sealed by A.
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&, const std::vector<uint8_t>&)> make;
        int frames_read_first;  // genuine frames read before the bad one
        Error error;
        bool then_frame0_accepted;
    };
    // Flips one bit of frame 0, at an offset counted from its start or from its end, then appends
    // an unchanged frame 0 so the genuine frame can follow the refused one.
    auto mutate = [](size_t offset_from_start, bool from_end) {
        return [=](const std::vector<uint8_t>& f0, const std::vector<uint8_t>&) {
            std::vector<uint8_t> bad = f0;
            size_t at = from_end ? bad.size() - 1 - offset_from_start : offset_from_start;
            bad[at] ^= 0x01;
            return concat({bad, f0});
        };
    };
    // Offsets 4, 5 and 13 hit the kind, the first sequence byte and the first payload byte, and 0
    // from the end hits the MAC's last byte. A changed sequence gives ReplayDetected, as do a
    // duplicate frame 0 and frame 1 arriving where sequence 0 is due.
    const Case cases[] = {
        {"kind changed", mutate(4, false), 0, Error::AuthenticationFailed, true},
        {"sequence changed", mutate(5, false), 0, Error::ReplayDetected, true},
        {"payload changed", mutate(13, false), 0, Error::AuthenticationFailed, true},
        {"mac changed", mutate(0, true), 0, Error::AuthenticationFailed, true},
        {"length below the minimum",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&) {
             // Length 40 is one short of the 41 bytes that a frame with an empty payload needs.
             std::vector<uint8_t> bad = {40, 0, 0, 0, 11};
             bad.resize(5 + 39, 0);
             return bad;
         },
         0, Error::AuthenticationFailed, false},
        {"duplicate", [](const auto& f0, const auto&) { return concat({f0, f0}); }, 1, Error::ReplayDetected,
         false},
        {"skipped", [](const auto&, const auto& f1) { return f1; }, 0, Error::ReplayDetected, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair s;
        std::vector<uint8_t> f0 = seal(s.a, FrameKind::client_request, "first");
        std::vector<uint8_t> f1 = seal(s.a, FrameKind::client_request, "second");
        MemorySource source(c.make(f0, f1));
        BufferedReader in(source);
        // Genuine frames are read first, so the bad frame is judged against the sequence that
        // follows them.
        for (int i = 0; i < c.frames_read_first; i++) ASSERT_TRUE(read_auth_frame(s.b, in));
        uint64_t expected = s.b.receive_sequence;
        auto bad = read_auth_frame(s.b, in);
        ASSERT_FALSE(bad);
        EXPECT_EQ(error_name(bad.error()), error_name(c.error));
        EXPECT_EQ(s.b.receive_sequence, expected);
        if (c.then_frame0_accepted) {
            auto good = read_auth_frame(s.b, in);
            ASSERT_TRUE(good) << error_name(good.error());
            EXPECT_EQ(good->payload, test::to_bytes("first"));
        }
    }
}

TEST(AuthFrame, ReflectedFrameIsOutOfSequence) {
    SessionPair s;
    // B has read A's first frame and sent one of its own; that frame sent
    // back to B carries sequence 0 where B expects 1.
    std::vector<uint8_t> from_a = seal(s.a, FrameKind::client_request, "request");
    MemorySource a_to_b(from_a);
    BufferedReader b_in(a_to_b);
    ASSERT_TRUE(read_auth_frame(s.b, b_in));
    std::vector<uint8_t> from_b = seal(s.b, FrameKind::client_response, "answer");
    MemorySource reflected(from_b);
    BufferedReader b_in_again(reflected);
    auto back = read_auth_frame(s.b, b_in_again);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), Error::ReplayDetected);
    // Only A's frame was accepted, so B still expects sequence 1.
    EXPECT_EQ(s.b.receive_sequence, 1u);
}

// A session keeps one MAC context each way across its frames: every frame,
// whatever came before it, carries the HMAC of its own label, kind, sequence
// and payload alone, and reads back on a session that is on its own first
// frame at that sequence.
TEST(AuthFrame, EveryFrameIsMacdOnItsOwn) {
    struct Frame {
        FrameKind kind;
        std::vector<uint8_t> payload;
    };
    // (2 << 19) + 3 = 1048579 bytes, one frame far larger than the others.
    std::vector<uint8_t> large((2u << 19) + 3);
    for (size_t i = 0; i < large.size(); i++) large[i] = uint8_t(i * 7);
    const Frame frames[] = {
        {FrameKind::client_request, {}},
        {FrameKind::client_request, test::to_bytes("abc")},
        {FrameKind::payload_data, large},
        {FrameKind::consensus_message, test::to_bytes("beat")},
        {FrameKind::client_response, {}},
    };
    SessionPair s;
    // Each index equals the sequence a stamps on the frame, since a starts at 0 and sends one
    // frame per pass.
    for (uint64_t sequence = 0; sequence < std::size(frames); sequence++) {
        SCOPED_TRACE(sequence);
        const Frame& f = frames[sequence];
        MemorySink sink;
        BufferedWriter out(sink);
        ASSERT_TRUE(write_auth_frame(s.a, out, f.kind, f.payload));
        ASSERT_TRUE(out.flush());
        uint8_t kind_byte = uint8_t(f.kind);
        uint8_t sequence_bytes[kAuthSequenceBytes];
        put_u64(sequence_bytes, sequence);
        // The MAC is recomputed here on its own, as HMAC-SHA256 under the session key over the
        // frame label, the kind byte, the sequence written by put_u64, and the payload.
        const Digest expected =
            hmac_sha256(s.a.session_key, {label_bytes(kFrameLabel), {&kind_byte, 1}, sequence_bytes, f.payload});
        // 13 header bytes of length, kind and sequence, then the payload, then the MAC.
        ASSERT_EQ(sink.bytes.size(), 13 + f.payload.size() + kAuthMacBytes);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sink.bytes.end() - kAuthMacBytes));

        // A session that has read nothing and is set to this sequence must accept the frame, so no
        // earlier frame feeds into its MAC.
        AuthSession fresh;
        fresh.session_key = s.b.session_key;
        fresh.receive_sequence = sequence;
        fresh.valid = true;
        MemorySource source(sink.bytes);
        BufferedReader in(source);
        auto read = read_auth_frame(fresh, in);
        ASSERT_TRUE(read) << error_name(read.error());
        EXPECT_TRUE(read->payload == f.payload);
    }
}

TEST(AuthFrame, OversizedPayloadWritesNothing) {
    SessionPair s;
    MemorySink sink;
    BufferedWriter out(sink);
    std::vector<uint8_t> payload(kMaxAuthPayload + 1);
    // One byte over the limit must fail before anything is buffered and before a sequence number
    // is used.
    Status st = write_auth_frame(s.a, out, FrameKind::client_request, payload);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::FrameTooLarge);
    ASSERT_TRUE(out.flush());
    EXPECT_TRUE(sink.bytes.empty());
    EXPECT_EQ(s.a.send_sequence, 0u);
    // 67108823 plus the 41 bytes of kind, sequence and MAC is 67108864, which is 2^26.
    EXPECT_EQ(kMaxAuthPayload, 67108823u);
}

}  // namespace
}  // namespace qv
