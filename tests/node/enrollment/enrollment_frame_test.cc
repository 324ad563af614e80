/*
 * Tests the enrollment frame codec. parse_enroll_request is fed payloads built byte by byte, to
 * check both its fields and its refusals. encode_enroll_reply is checked against fixed offsets and
 * must reject inconsistent replies. send_enrollment_refusal must put one complete reply frame on
 * the sink by itself. Multi-byte fields are read back with get_u32 and get_u64.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/enrollment/enrollment_frame_format.h"
#include "transport/buffered_io.h"
#include "util/le.h"

namespace qv {
namespace {

// A non-zero database id; an all-zero id is refused by both the parser and the encoder.
constexpr DatabaseId kDatabase = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The layout is 32 token bytes (0xa0 through 0xbf), then the u32 node id, the 16-byte database id,
// the u32 declared CSR length and the CSR bytes: a 56-byte header. The declared length is a
// separate argument so tests can make it disagree with the CSR.
std::vector<uint8_t> request_payload(uint32_t node_id, const DatabaseId& database, uint32_t declared,
                                     const std::string& csr) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    for (int i = 0; i < 32; i++) w.u8(uint8_t(0xa0 + i));
    w.u32(node_id);
    w.bytes(database);
    w.u32(declared);
    w.bytes(csr);
    return out;
}

TEST(EnrollFrames, RequestParsesItsFields) {
    const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\n";
    auto request = parse_enroll_request(request_payload(7, kDatabase, uint32_t(csr.size()), csr));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->token[0], 0xa0);
    EXPECT_EQ(request->token[31], 0xa0 + 31);
    EXPECT_EQ(request->node_id, 7u);
    EXPECT_EQ(request->database_id, kDatabase);
    EXPECT_EQ(request->csr_pem, csr);

    // A CSR of the largest allowed size plus the 56-byte header must equal kMaxEnrollRequestBytes
    // exactly and still parse.
    const std::string largest(kMaxCertificateRequestBytes, 'c');
    auto big = request_payload(7, kDatabase, uint32_t(largest.size()), largest);
    EXPECT_EQ(big.size(), kMaxEnrollRequestBytes);
    EXPECT_TRUE(parse_enroll_request(big));
}

TEST(EnrollFrames, MalformedRequestsAreInvalidFrames) {
    const std::string csr = "csr";
    const DatabaseId zero{};
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
    };
    const std::string too_long(kMaxCertificateRequestBytes + 1, 'c');
    // The CSR is 3 bytes, so declared lengths 2 and 4 are both refused: the length must match the
    // remaining bytes exactly. An empty CSR with length 0 is refused too.
    std::vector<Case> cases = {
        {"empty", {}},
        {"header only", request_payload(7, kDatabase, 0, "")},
        {"node 0", request_payload(0, kDatabase, 3, csr)},
        {"database 0", request_payload(7, zero, 3, csr)},
        {"length short of the payload", request_payload(7, kDatabase, 2, csr)},
        {"length past the payload", request_payload(7, kDatabase, 4, csr)},
        {"length beyond the limit", request_payload(7, kDatabase, uint32_t(too_long.size()), too_long)},
        {"length wrapping", request_payload(7, kDatabase, 0xffffffffu, csr)},
    };
    // 55 bytes is one short of the 56-byte header.
    auto cut = request_payload(7, kDatabase, 3, csr);
    cut.resize(55);
    cases.push_back({"cut inside the header", cut});
    for (const Case& c : cases) EXPECT_EQ(parse_enroll_request(c.payload).error(), Error::InvalidFrame) << c.what;
}

TEST(EnrollFrames, ReplyLayoutAndItsChecks) {
    // The status is left at its default, which the encoder writes as byte 0, the issued status.
    EnrollReply reply;
    reply.node_id = 7;
    reply.database_id = kDatabase;
    reply.configuration_id = 0x0102030405060708;
    reply.registry_digest.fill(0xee);
    reply.certificate_pem = "PEM";
    auto bytes = encode_enroll_reply(reply);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), kEnrollReplyFixedBytes + 3);
    // Offsets: 0 status, 1–4 node id, 5–20 database id, 21–28 configuration id, 29–60 the 32-byte
    // registry digest (first and last byte checked), then the certificate from 61. So
    // kEnrollReplyFixedBytes is 61.
    EXPECT_EQ((*bytes)[0], 0);
    EXPECT_EQ(get_u32(bytes->data() + 1), 7u);
    EXPECT_TRUE(std::equal(kDatabase.begin(), kDatabase.end(), bytes->begin() + 5));
    EXPECT_EQ(get_u64(bytes->data() + 21), 0x0102030405060708u);
    EXPECT_EQ((*bytes)[29], 0xee);
    EXPECT_EQ((*bytes)[60], 0xee);
    EXPECT_EQ(std::string(bytes->begin() + 61, bytes->end()), "PEM");

    // The largest allowed certificate still encodes; one byte more is refused in the cases below.
    reply.certificate_pem.assign(kMaxEnrolledCertificateBytes, 'c');
    EXPECT_TRUE(encode_enroll_reply(reply));

    struct Case {
        const char* what;
        void (*spoil)(EnrollReply&);
    };
    const Case cases[] = {
        {"no certificate", [](EnrollReply& r) { r.certificate_pem.clear(); }},
        {"certificate too long", [](EnrollReply& r) { r.certificate_pem.assign(kMaxEnrolledCertificateBytes + 1, 'c'); }},
        {"node 0", [](EnrollReply& r) { r.node_id = 0; }},
        {"database 0", [](EnrollReply& r) { r.database_id = {}; }},
        {"configuration 0", [](EnrollReply& r) { r.configuration_id = 0; }},
        {"refusal with a certificate", [](EnrollReply& r) { r.status = kEnrollReplyRefused; }},
        {"unknown status", [](EnrollReply& r) { r.status = 2; }},
    };
    // Each case starts from a valid reply, resetting the certificate because reply now holds the
    // maximum-size one, and breaks one field.
    for (const Case& c : cases) {
        EnrollReply spoiled = reply;
        spoiled.certificate_pem = "PEM";
        c.spoil(spoiled);
        EXPECT_EQ(encode_enroll_reply(spoiled).error(), Error::InvalidFrame) << c.what;
    }

    // A refusal with no other fields set encodes to the single status byte 1. A refusal that
    // carries a certificate is rejected above.
    EnrollReply refusal;
    refusal.status = kEnrollReplyRefused;
    EXPECT_EQ(*encode_enroll_reply(refusal), std::vector<uint8_t>{1});
}

// Keeps every byte written through it, so the test sees exactly what reached the sink once
// send_enrollment_refusal returns.
class RecordingSink : public ByteSink {
public:
    Status write_all(std::span<const uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return ok();
    }
    std::vector<uint8_t> bytes;
};

TEST(EnrollFrames, RefusalIsOneFlushedReplyFrameHoldingOne) {
    RecordingSink sink;
    BufferedWriter writer(sink);
    ASSERT_TRUE(send_enrollment_refusal(writer));
    // Length 2 (payload + 1), kind 24, payload 1: on the wire without a flush of our own.
    EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{2, 0, 0, 0, 24, 1}));
}

}  // namespace
}  // namespace qv
