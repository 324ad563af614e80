/*
 * Tests the binary registry encoding: round trips, the size bound, the golden byte layout,
 * truncation, and single-field corruptions with the error each must raise. A blob is the encoding
 * followed by its 32-byte SHA-256 digest, and decoding it checks that digest first. The registry
 * pointer is a 16-digit hex text whose reader trims spaces and LFs but not CRs. The sample and
 * largest registries come from the shared test samples.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/store/registry_format.h"
#include "registry_samples.h"
#include "util/hash.h"
#include "util/le.h"

namespace qv {
namespace {

using test::largest_registry;
using test::sample_registry;

// Field-by-field comparison that reads the history in ring order, so a
// decoded registry (head 0) matches its source whatever the source's head.
void expect_same_registry(const Registry& a, const Registry& b) {
    EXPECT_EQ(a.database_id, b.database_id);
    EXPECT_EQ(a.configuration_id, b.configuration_id);
    EXPECT_EQ(a.base_configuration_id, b.base_configuration_id);
    EXPECT_EQ(a.highest_allocated_node_id, b.highest_allocated_node_id);
    ASSERT_EQ(a.member_count, b.member_count);
    for (size_t i = 0; i < a.member_count; i++) EXPECT_EQ(a.members[i], b.members[i]) << i;
    ASSERT_EQ(a.history_count, b.history_count);
    // history_entry indexes from the ring's head, so two registries whose rings start at different
    // slots still compare equal.
    for (uint32_t i = 0; i < a.history_count; i++) {
        EXPECT_EQ(a.history_entry(i), b.history_entry(i)) << i;
    }
}

TEST(RegistryCodec, RoundTripsSampleAndLargest) {
    for (const Registry& reg : {sample_registry(), largest_registry()}) {
        ASSERT_TRUE(validate_registry(reg).has_value());
        std::vector<uint8_t> bytes = registry_encode(reg);
        auto decoded = registry_decode(bytes);
        ASSERT_TRUE(decoded.has_value()) << error_name(decoded.error());
        expect_same_registry(*decoded, reg);
        // Re-encoding a decoded registry reproduces the same bytes, so each registry has one
        // encoding.
        EXPECT_EQ(registry_encode(*decoded), bytes);
        // The registry digest is SHA-256 over exactly the encoded bytes.
        EXPECT_EQ(compute_registry_digest(*decoded), sha256({bytes}));
    }
}

TEST(RegistryCodec, LargestRegistryIsExactly4614Bytes) {
    std::vector<uint8_t> bytes = registry_encode(largest_registry());
    EXPECT_EQ(bytes.size(), 4614u);
    EXPECT_EQ(bytes.size(), kMaxEncodedRegistrySize);
    // The blob adds the 32-byte digest: 4614 + 32 = 4646.
    EXPECT_EQ(encode_registry_blob(largest_registry()).size(), 4646u);
}

TEST(RegistryCodec, GoldenLayout) {
    Registry reg = sample_registry();
    std::vector<uint8_t> b = registry_encode(reg);
    // A 44-byte header; 6 fixed bytes per member plus its endpoint text (four members of 13 bytes,
    // one of 14); a 2-byte history count; and two 64-byte history entries.
    ASSERT_EQ(b.size(), 44u + (6 + 13) * 4 + (6 + 14) + 2 + 64 * 2);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QVRG");
    EXPECT_EQ(get_u16(&b[4]), 1);
    EXPECT_TRUE(std::equal(reg.database_id.begin(), reg.database_id.end(), b.begin() + 6));
    // Header fields are little-endian: configuration 7 at 22, base 6 at 30, 12 at 38, and member
    // count 5 at 42.
    EXPECT_EQ(get_u64(&b[22]), 7u);
    EXPECT_EQ(get_u64(&b[30]), 6u);
    EXPECT_EQ(get_u32(&b[38]), 12u);
    EXPECT_EQ(get_u16(&b[42]), 5);
    // First member: id, role, length, text.
    EXPECT_EQ(get_u32(&b[44]), 1u);
    EXPECT_EQ(b[48], 0);
    EXPECT_EQ(b[49], 13);
    EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 63), "10.0.0.1:7000");
    // History: operation, expected, old, new, digest, resulting.
    size_t h = b.size() - 2 - 128;
    EXPECT_EQ(get_u16(&b[h]), 2);
    const uint8_t* e = &b[h + 2];
    // Entry layout: u64 at 0 and 8, u32 at 16 and 20, a 32-byte digest from 24, and a u64 at 56.
    EXPECT_EQ(get_u64(e), 100u);
    EXPECT_EQ(get_u64(e + 8), 5u);
    EXPECT_EQ(get_u32(e + 16), 3u);
    EXPECT_EQ(get_u32(e + 20), 10u);
    EXPECT_EQ(e[24], 0x11);
    EXPECT_EQ(get_u64(e + 56), 6u);
}

TEST(RegistryCodec, EveryTruncationAndOneExtraByteAreCorrupt) {
    std::vector<uint8_t> bytes = registry_encode(sample_registry());
    // Every proper prefix, the empty one included, must fail as CorruptRegistry, and so must one
    // trailing byte. Only the exact length decodes.
    for (size_t n = 0; n < bytes.size(); n++) {
        auto r = registry_decode(std::span<const uint8_t>(bytes).first(n));
        ASSERT_FALSE(r.has_value()) << n;
        EXPECT_EQ(r.error(), Error::CorruptRegistry) << n;
    }
    bytes.push_back(0);
    EXPECT_EQ(registry_decode(bytes).error(), Error::CorruptRegistry);
}

// Single-field corruptions of stored bytes: structure and member checks are
// CorruptRegistry; whole-registry rules keep their names.
TEST(RegistryCodec, StoredFaultsTable) {
    const std::vector<uint8_t> good = registry_encode(sample_registry());
    const size_t m0 = 44;           // first member
    // A member is 6 fixed bytes (u32 id, role byte, length byte) plus its 13 endpoint bytes.
    const size_t m1 = m0 + 6 + 13;  // second member
    struct Row {
        const char* what;
        size_t offset;
        std::vector<uint8_t> bytes;
        Error expected;
    };
    // Structural and per-member faults give CorruptRegistry. Members out of order give
    // DuplicateNodeId. Offset m0+6+8 overwrites the colon in the first endpoint. The last row sets
    // the second entry's operation id to 100, equal to the first's, which breaks the ring order.
    const Row rows[] = {
        {"magic", 0, {'Q', 'V', 'R', 'X'}, Error::CorruptRegistry},
        {"version 2", 4, {2, 0}, Error::CorruptRegistry},
        {"member count 0", 42, {0, 0}, Error::CorruptRegistry},
        {"member count 37", 42, {37, 0}, Error::CorruptRegistry},
        {"role 5", m0 + 4, {5}, Error::CorruptRegistry},
        {"endpoint length 65", m0 + 5, {65}, Error::CorruptRegistry},
        {"endpoint without colon", m0 + 6 + 8, {'x'}, Error::CorruptRegistry},
        {"endpoint with a space", m0 + 6, {' '}, Error::CorruptRegistry},
        {"endpoint with a line feed", m0 + 6, {'\n'}, Error::CorruptRegistry},
        {"node id 0", m0, {0, 0, 0, 0}, Error::CorruptRegistry},
        {"history count 33", good.size() - 130, {33, 0}, Error::CorruptRegistry},
        {"members out of order", m0, {3, 0, 0, 0}, Error::DuplicateNodeId},
        {"repeated node id", m1, {1, 0, 0, 0}, Error::DuplicateNodeId},
        {"repeated endpoint", m1 + 6 + 7, {'1'}, Error::DuplicateEndpoint},
        {"id above the fence", 38, {5, 0, 0, 0}, Error::FenceRegression},
        {"zero configuration", 22, {0, 0, 0, 0, 0, 0, 0, 0}, Error::CorruptRegistry},
        {"history out of order", good.size() - 128 + 64, {100, 0, 0, 0, 0, 0, 0, 0},
         Error::InvalidOperationRing},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> bad = good;
        // The offset is cast to a signed type for iterator arithmetic.
        std::copy(row.bytes.begin(), row.bytes.end(), bad.begin() + static_cast<long>(row.offset));
        auto r = registry_decode(bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), row.expected) << error_name(r.error());
    }
}

TEST(RegistryCodec, BlobCarriesItsDigest) {
    Registry reg = sample_registry();
    std::vector<uint8_t> blob = encode_registry_blob(reg);
    Digest d = compute_registry_digest(reg);
    ASSERT_EQ(blob.size(), registry_encode(reg).size() + 32);
    EXPECT_TRUE(std::equal(d.begin(), d.end(), blob.end() - 32));
    auto back = decode_registry_blob(blob);
    ASSERT_TRUE(back.has_value());
    expect_same_registry(*back, reg);

    // Flipping one bit at the start of the body, in the middle, or in the stored digest all break
    // the digest check.
    for (size_t at : {size_t{0}, size_t{50}, blob.size() - 1}) {
        std::vector<uint8_t> bad = blob;
        bad[at] ^= 0x01;
        EXPECT_EQ(decode_registry_blob(bad).error(), Error::CorruptRegistry) << at;
    }
    // 31 bytes cannot even hold the digest.
    EXPECT_EQ(decode_registry_blob(std::span<const uint8_t>(blob).first(31)).error(),
              Error::CorruptRegistry);
    // 32 bytes that are the digest of nothing: the digest checks, the empty
    // body does not decode.
    Digest empty = sha256({});
    // The digest check passes for an empty body, but the empty body itself is rejected.
    EXPECT_EQ(decode_registry_blob(empty).error(), Error::CorruptRegistry);
}

TEST(RegistryCodec, PointerTable) {
    // The writer emits exactly 16 lower-case hex digits with no newline.
    EXPECT_EQ(encode_registry_pointer(10), "000000000000000a");
    struct Row {
        std::string text;
        std::optional<uint64_t> id;
    };
    const Row rows[] = {
        {"000000000000000a", 10},
        {"000000000000000a\n", 10},
        {"  000000000000000A \n\n", 10},
        {"ffffffffffffffff", UINT64_MAX},
        {"00000000000000a", std::nullopt},    // 15 digits
        {"0000000000000000a", std::nullopt},  // 17 digits
        {"000000000000000g", std::nullopt},
        {"000000000000000a\r\n", std::nullopt},
        {"0000000000 00000a", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Spaces and trailing LFs are trimmed and upper case is accepted. A CR, an inner space, a
        // non-hex digit and any digit count other than 16 give CorruptRegistryPointer.
        auto r = decode_registry_pointer(
            {reinterpret_cast<const uint8_t*>(row.text.data()), row.text.size()});
        if (row.id) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *row.id);
        } else {
            EXPECT_EQ(r.error(), Error::CorruptRegistryPointer);
        }
    }
}

}  // namespace
}  // namespace qv
