/*
 * Runs both sides of a shared-secret challenge and response over buffered streams. Each proof and
 * the session key is an HMAC-SHA256 over a label, the hello bytes and the server's 32-byte nonce,
 * so both ends derive them from the same inputs and differ only by label. The server sends the
 * nonce and its proof in one frame, then waits for the client's proof. The client checks the
 * server's proof before it reveals its own. Digests that held proofs or keys live in WipedDigest,
 * so they are wiped on every return path.
 */
#include "transport/psk_handshake.h"

#include "platform/random.h"
#include "transport/frame_format.h"
#include "transport/psk_labels.h"
#include "util/hash.h"

namespace qv {

namespace {

// A digest that held a proof or key is wiped when it goes out of scope.
struct WipedDigest {
    Digest d;
    ~WipedDigest() { wipe(d.data(), d.size()); }
};

Digest keyed(std::span<const uint8_t> secret, std::string_view label, std::span<const uint8_t> hello,
             std::span<const uint8_t> nonce) {
    return hmac_sha256(secret, {label_bytes(label), hello, nonce});
}

AuthSession session_from(std::span<const uint8_t> secret, std::span<const uint8_t> hello,
                         std::span<const uint8_t> nonce) {
    AuthSession session;
    // The key is copied into the session, and this temporary digest is wiped when the function
    // returns.
    WipedDigest key{keyed(secret, kSessionKeyLabel, hello, nonce)};
    session.session_key = key.d;
    session.valid = true;
    return session;
}

// Reads the header of a handshake frame; any other kind or length is refused
// before a byte of its payload is read.
Status expect_header(BufferedReader& in, FrameKind kind, uint32_t length) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(in));
    // Any mismatch, including a frame of the right kind but the wrong length, reports
    // AuthenticationFailed.
    if (header.kind != kind || header.payload_length != length) return fail(Error::AuthenticationFailed);
    return ok();
}

}  // namespace

Result<AuthSession> psk_client_handshake(BufferedReader& in, BufferedWriter& out,
                                         std::span<const uint8_t> secret,
                                         std::span<const uint8_t> hello) {
    // The secret length is checked before any I/O, so a short secret never touches the stream.
    if (secret.size() < kMinSecretBytes) return fail(Error::SecretTooShort);
    QV_TRY(expect_header(in, FrameKind::auth_challenge, 2 * kNonceBytes));
    uint8_t challenge[2 * kNonceBytes];
    QV_TRY(in.read_exact(challenge));
    // The challenge's first 32 bytes are the nonce; the next 32 are the server's proof over it.
    std::span<const uint8_t> nonce(challenge, kNonceBytes);
    WipedDigest server_proof{keyed(secret, kServerProofLabel, hello, nonce)};
    // Compared in constant time. On a mismatch the client returns without sending its proof.
    if (!equal_constant_time(server_proof.d, std::span<const uint8_t>(challenge + kNonceBytes, 32)))
        return fail(Error::AuthenticationFailed);
    WipedDigest client_proof{keyed(secret, kClientProofLabel, hello, nonce)};
    QV_TRY(write_frame(out, FrameKind::auth_proof, client_proof.d));
    // Flushed so the proof leaves now, because write_frame does not flush.
    QV_TRY(out.flush());
    return session_from(secret, hello, nonce);
}

Result<AuthSession> psk_authenticate_server(BufferedReader& in, BufferedWriter& out,
                                            std::span<const uint8_t> secret,
                                            std::span<const uint8_t> hello) {
    if (secret.size() < kMinSecretBytes) return fail(Error::SecretTooShort);
    uint8_t challenge[2 * kNonceBytes];
    // Only the nonce half is random; the proof half is filled in below.
    QV_TRY(platform::random_bytes(std::span<uint8_t>(challenge, kNonceBytes)));
    std::span<const uint8_t> nonce(challenge, kNonceBytes);
    {
        // The inner scope wipes the server proof as soon as it has been copied into the challenge
        // buffer.
        WipedDigest server_proof{keyed(secret, kServerProofLabel, hello, nonce)};
        std::copy(server_proof.d.begin(), server_proof.d.end(), challenge + kNonceBytes);
    }
    QV_TRY(write_frame(out, FrameKind::auth_challenge, challenge));
    // Without this flush the challenge could stay buffered while the server blocks waiting for a
    // proof the client cannot yet compute.
    QV_TRY(out.flush());
    QV_TRY(expect_header(in, FrameKind::auth_proof, 32));
    uint8_t received[32];
    QV_TRY(in.read_exact(received));
    WipedDigest client_proof{keyed(secret, kClientProofLabel, hello, nonce)};
    if (!equal_constant_time(client_proof.d, received)) return fail(Error::AuthenticationFailed);
    return session_from(secret, hello, nonce);
}

}  // namespace qv
