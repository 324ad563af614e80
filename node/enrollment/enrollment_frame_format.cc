/*
 * Parses the enrollment request payload and encodes the reply payload, checking the sizes and
 * nonzero ids of the header's layouts, with ByteReader and ByteWriter stepping through the fields
 * in layout order. send_enrollment_refusal wraps the one-byte refusal in an enroll_reply frame and
 * flushes it.
 */
#include "node/enrollment/enrollment_frame_format.h"

#include <algorithm>
#include <array>

#include "transport/frame_format.h"
#include "util/le.h"

namespace qv {
namespace {

bool all_zero(std::span<const uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

Result<EnrollRequest> parse_enroll_request(std::span<const uint8_t> payload) {
    // The bounds 56 and 16,440 make sure the 56 fixed bytes are present before any of them is
    // read.
    if (payload.size() < kEnrollRequestFixedBytes || payload.size() > kMaxEnrollRequestBytes)
        return fail(Error::InvalidFrame);
    ByteReader in(payload);
    EnrollRequest request;
    in.copy(request.token.data(), request.token.size());
    request.node_id = in.u32();
    in.copy(request.database_id.data(), request.database_id.size());
    uint32_t csr_length = in.u32();
    // The rest must be exactly the declared length, so trailing bytes are refused: a 156-byte
    // payload declaring 100 passes, one declaring 99 fails.
    if (csr_length < 1 || csr_length > kMaxCertificateRequestBytes || in.remaining() != csr_length)
        return fail(Error::InvalidFrame);
    std::span<const uint8_t> csr = in.bytes(csr_length);
    if (request.node_id == 0 || all_zero(request.database_id)) return fail(Error::InvalidFrame);
    request.csr_pem.assign(csr.begin(), csr.end());
    return request;
}

Result<std::vector<uint8_t>> encode_enroll_reply(const EnrollReply& reply) {
    // Status 1 with a certificate falls through to the check below and is refused as InvalidFrame.
    if (reply.status == kEnrollReplyRefused && reply.certificate_pem.empty())
        return std::vector<uint8_t>{kEnrollReplyRefused};
    if (reply.status != kEnrollReplyIssued || reply.certificate_pem.empty() ||
        reply.certificate_pem.size() > kMaxEnrolledCertificateBytes || reply.node_id == 0 ||
        all_zero(reply.database_id) || reply.configuration_id == 0)
        return fail(Error::InvalidFrame);
    std::vector<uint8_t> out;
    out.reserve(kEnrollReplyFixedBytes + reply.certificate_pem.size());
    ByteWriter w(out);
    w.u8(kEnrollReplyIssued);
    w.u32(reply.node_id);
    w.bytes(reply.database_id);
    w.u64(reply.configuration_id);
    // Written even when all zero, which keeps the certificate at offset 61.
    w.bytes(reply.registry_digest);
    w.bytes(reply.certificate_pem);
    return out;
}

Status send_enrollment_refusal(BufferedWriter& out) {
    const std::array<uint8_t, 1> refusal = {kEnrollReplyRefused};
    QV_TRY(write_frame(out, FrameKind::enroll_reply, refusal));
    return out.flush();
}

}  // namespace qv
