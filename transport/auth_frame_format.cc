#include "transport/auth_frame_format.h"

#include <algorithm>

#include "transport/psk_labels.h"
#include "util/hash.h"
#include "util/le.h"

namespace qv {

AuthSession::AuthSession(AuthSession&& other) noexcept
    : send_sequence(other.send_sequence),
      receive_sequence(other.receive_sequence),
      session_key(other.session_key),
      valid(other.valid),
      send_mac(std::move(other.send_mac)),
      receive_mac(std::move(other.receive_mac)) {
    wipe(other.session_key.data(), other.session_key.size());
    other.valid = false;
}

AuthSession& AuthSession::operator=(AuthSession&& other) noexcept {
    if (this != &other) {
        send_sequence = other.send_sequence;
        receive_sequence = other.receive_sequence;
        session_key = other.session_key;
        valid = other.valid;
        send_mac = std::move(other.send_mac);
        receive_mac = std::move(other.receive_mac);
        wipe(other.session_key.data(), other.session_key.size());
        other.valid = false;
    }
    return *this;
}

AuthSession::~AuthSession() { wipe(session_key.data(), session_key.size()); }

namespace {

// The MAC of a frame is started with what precedes its payload; the payload
// is added as it moves, so a large frame is hashed while it is sent or read
// rather than before or after. The context is started afresh even after a
// frame refused part way, so nothing of one frame reaches the next.
HmacSha256& start_frame_mac(std::unique_ptr<HmacSha256>& context, std::span<const uint8_t> key, FrameKind kind,
                            std::span<const uint8_t> sequence) {
    if (context == nullptr)
        context = std::make_unique<HmacSha256>(key);
    else
        context->restart();
    HmacSha256& mac = *context;
    uint8_t kind_byte = uint8_t(kind);
    mac.update(label_bytes(kFrameLabel));
    mac.update(std::span<const uint8_t>(&kind_byte, 1));
    mac.update(sequence);
    return mac;
}

}  // namespace

Status write_auth_frame(AuthSession& session, BufferedWriter& out, FrameKind kind,
                        std::span<const uint8_t> payload, const FrameProgress& progress) {
    if (payload.size() > kMaxAuthPayload) return fail(Error::FrameTooLarge);
    uint8_t sequence[kAuthSequenceBytes];
    put_u64(sequence, session.send_sequence);
    HmacSha256& mac = start_frame_mac(session.send_mac, session.session_key, kind, sequence);
    QV_TRY(write_frame_header(out, kind, uint32_t(payload.size() + kAuthOverheadBytes)));
    QV_TRY(out.write(sequence));
    // Each piece is added to the MAC just before it is written.
    for (size_t at = 0; at < payload.size(); at += kFrameWritePiece) {
        std::span<const uint8_t> piece = payload.subspan(at, std::min(kFrameWritePiece, payload.size() - at));
        mac.update(piece);
        QV_TRY(out.write(piece));
        if (progress && at + piece.size() < payload.size()) progress();
    }
    QV_TRY(out.write(mac.finish()));
    session.send_sequence++;
    return ok();
}

Result<ReceivedFrame> read_auth_frame(AuthSession& session, BufferedReader& in, const FrameProgress& progress) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(in));
    if (header.payload_length < kAuthOverheadBytes) return fail(Error::AuthenticationFailed);
    uint8_t sequence[kAuthSequenceBytes];
    QV_TRY(in.read_exact(sequence));
    HmacSha256& mac = start_frame_mac(session.receive_mac, session.session_key, header.kind, sequence);
    const uint32_t length = header.payload_length - uint32_t(kAuthOverheadBytes);
    auto reported = report_frame_progress(length, progress);
    QV_ASSIGN_OR_RETURN(std::vector<uint8_t> payload, read_frame_payload(in, length, [&](std::span<const uint8_t> piece) {
                            mac.update(piece);
                            if (reported) reported(piece);
                        }));
    Digest received_mac;
    QV_TRY(in.read_exact(received_mac));
    // The whole frame is read first, so the stream stays at a frame's start.
    if (get_u64(sequence) != session.receive_sequence) return fail(Error::ReplayDetected);
    if (!equal_constant_time(mac.finish(), received_mac)) return fail(Error::AuthenticationFailed);
    session.receive_sequence++;
    return ReceivedFrame{header.kind, std::move(payload)};
}

}  // namespace qv
