#include "transport/auth_frame_format.h"

#include "transport/psk_labels.h"
#include "util/hash.h"
#include "util/le.h"

namespace qv {

AuthSession::AuthSession(AuthSession&& other) noexcept
    : send_sequence(other.send_sequence),
      receive_sequence(other.receive_sequence),
      session_key(other.session_key),
      valid(other.valid) {
    wipe(other.session_key.data(), other.session_key.size());
    other.valid = false;
}

AuthSession& AuthSession::operator=(AuthSession&& other) noexcept {
    if (this != &other) {
        send_sequence = other.send_sequence;
        receive_sequence = other.receive_sequence;
        session_key = other.session_key;
        valid = other.valid;
        wipe(other.session_key.data(), other.session_key.size());
        other.valid = false;
    }
    return *this;
}

AuthSession::~AuthSession() { wipe(session_key.data(), session_key.size()); }

static Digest frame_mac(const AuthSession& session, FrameKind kind, std::span<const uint8_t> sequence,
                        std::span<const uint8_t> payload) {
    uint8_t kind_byte = uint8_t(kind);
    return hmac_sha256(session.session_key, {label_bytes(kFrameLabel), std::span<const uint8_t>(&kind_byte, 1),
                                             sequence, payload});
}

Status write_auth_frame(AuthSession& session, BufferedWriter& out, FrameKind kind,
                        std::span<const uint8_t> payload) {
    if (payload.size() > kMaxAuthPayload) return fail(Error::FrameTooLarge);
    uint8_t sequence[kAuthSequenceBytes];
    put_u64(sequence, session.send_sequence);
    Digest mac = frame_mac(session, kind, sequence, payload);
    QV_TRY(write_frame_header(out, kind, uint32_t(payload.size() + kAuthOverheadBytes)));
    QV_TRY(out.write(sequence));
    QV_TRY(out.write(payload));
    QV_TRY(out.write(mac));
    session.send_sequence++;
    return ok();
}

Result<ReceivedFrame> read_auth_frame(AuthSession& session, BufferedReader& in) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(in));
    if (header.payload_length < kAuthOverheadBytes) return fail(Error::AuthenticationFailed);
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> body, read_frame_payload(in, header.payload_length));
    if (get_u64(body.data()) != session.receive_sequence) return fail(Error::ReplayDetected);
    size_t signed_length = body.size() - kAuthMacBytes;
    std::span<const uint8_t> received_mac(body.data() + signed_length, kAuthMacBytes);
    Digest mac = frame_mac(session, header.kind, std::span<const uint8_t>(body.data(), kAuthSequenceBytes),
                           std::span<const uint8_t>(body.data() + kAuthSequenceBytes,
                                                    signed_length - kAuthSequenceBytes));
    if (!equal_constant_time(mac, received_mac)) return fail(Error::AuthenticationFailed);
    body.resize(signed_length);
    body.erase(body.begin(), body.begin() + kAuthSequenceBytes);
    session.receive_sequence++;
    return ReceivedFrame{header.kind, std::move(body)};
}

}  // namespace qv
