// The payloads of an enrollment connection (frames enroll_request and
// enroll_reply), little-endian.
//
// EnrollRequest, 56 + n bytes, at most 16,440:
//   offset 0   32  token
//   offset 32  u32 node id (not 0)
//   offset 36  16  database id (not all zero)
//   offset 52  u32 CSR length n, 1 .. 16,384
//   offset 56  n   CSR, PEM text
//
// EnrollReply, 61 + m bytes:
//   offset 0   u8  status, 0
//   offset 1   u32 node id
//   offset 5   16  database id
//   offset 21  u64 configuration id
//   offset 29  32  registry digest (all zero without a decided registry)
//   offset 61  m   certificate, PEM text, 1 .. 65,536
//
// A refusal is the one-byte payload 1, whatever its cause: the enrolling
// side is not told why.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/consensus/ids.h"
#include "node/enrollment/enrollment_token_format.h"
#include "transport/buffered_io.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kEnrollRequestFixedBytes = 56;
inline constexpr size_t kMaxCertificateRequestBytes = 16384;
inline constexpr size_t kMaxEnrollRequestBytes = kEnrollRequestFixedBytes + kMaxCertificateRequestBytes;
inline constexpr size_t kEnrollReplyFixedBytes = 61;
inline constexpr size_t kMaxEnrolledCertificateBytes = 65536;
inline constexpr uint8_t kEnrollReplyIssued = 0;
inline constexpr uint8_t kEnrollReplyRefused = 1;

struct EnrollRequest {
    EnrollmentToken token{};
    uint32_t node_id = 0;
    DatabaseId database_id{};
    std::string csr_pem;

    EnrollRequest() = default;
    EnrollRequest(EnrollRequest&&) = default;
    EnrollRequest& operator=(EnrollRequest&&) = default;
    EnrollRequest(const EnrollRequest&) = delete;
    EnrollRequest& operator=(const EnrollRequest&) = delete;
    ~EnrollRequest() { wipe(token.data(), token.size()); }
};

// InvalidFrame unless the payload is exactly one request of the layout
// above, with a node id and a database id that are not zero.
Result<EnrollRequest> parse_enroll_request(std::span<const uint8_t> payload);

struct EnrollReply {
    uint8_t status = kEnrollReplyIssued;
    uint32_t node_id = 0;
    DatabaseId database_id{};
    uint64_t configuration_id = 0;
    Digest registry_digest{};
    std::string certificate_pem;
};

// Status 1 without a certificate is the refusal byte. Status 0 needs a
// certificate of 1 .. 65,536 bytes and a node id, database id and
// configuration id that are not zero. InvalidFrame otherwise.
Result<std::vector<uint8_t>> encode_enroll_reply(const EnrollReply& reply);

// Writes the refusal as an enroll_reply frame and flushes.
Status send_enrollment_refusal(BufferedWriter& out);

}  // namespace qv
