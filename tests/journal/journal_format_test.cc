/*
 * Pins down the journal's on-disk byte formats. These cover record headers, the payloads of
 * promise, accept, commit and trim-marker records, segment headers and file names, manifests with
 * their sealed segment list, and trim records with retention pins. Layout tests build the expected
 * bytes separately with ByteWriter, compare them with the encoders' output and decode them back.
 * Damage tests alter single bytes and expect a specific decoder error for each, refreshing the
 * trailing SHA-256 wherever the check under test comes after the digest check.
 */
#include <gtest/gtest.h>

#include "engine/journal/manifest_format.h"
#include "engine/journal/segment_format.h"
#include "engine/journal/trim_format.h"
#include "journal_test_support.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {
namespace {

using testing::accept_record;
using testing::commit_record;
using testing::pair_value;
using testing::promise_record;
using testing::test_database_id;

TEST(RecordFormatTest, PromiseRecordHasKnownCrcAndLayout) {
    PersistRecord p = promise_record(1, 1);
    std::vector<uint8_t> payload = encode_record_payload(p);
    // 17 bytes are a kind tag (0 for a promise) plus 16 ballot bytes; promises carry slot 0 in the
    // header.
    ASSERT_EQ(payload.size(), 17u);
    EXPECT_EQ(payload[0], 0);
    EXPECT_EQ(record_header_slot(p), 0u);
    auto h = encode_record_header(0, 1, 0, payload);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "QVR3");
    // Header byte 4 holds version 3, the u64 at 8 holds 1, and the u32 at 24 holds the payload
    // length.
    EXPECT_EQ(h[4], 3);
    EXPECT_EQ(get_u64(h.data() + 8), 1u);
    EXPECT_EQ(get_u32(h.data() + 24), 17u);
    // zlib's crc32 over header bytes 0..27 and the 17 payload bytes.
    EXPECT_EQ(get_u32(h.data() + 28), 0x4f52311eu);
    EXPECT_TRUE(record_crc_matches(h, payload));
}

TEST(RecordFormatTest, PayloadsRoundTripAndHaveTheirLengths) {
    PersistRecord trim;
    trim.kind = JournalRecordKind::trim_marker;
    trim.trim_marker = {9, 7, {}};
    trim.trim_marker.anchor_digest[0] = 0xab;
    struct Case {
        PersistRecord record;
        size_t length;
        uint64_t header_slot;
    };
    // The lengths split into a 1-byte tag, an 8-byte slot and a 16-byte ballot: promise 1 + 16,
    // accept 1 + 8 + 16 plus a 154-byte value, commit 1 + 8 plus the value, trim marker 49.
    const Case cases[] = {
        {promise_record(5, 3), 17, 0},
        {accept_record(12, pair_value(4, 5), 2), 25 + 154, 12},
        {commit_record(13, make_noop_value()), 9 + 154, 13},
        {trim, 49, 0},
    };
    for (const Case& c : cases) {
        auto bytes = encode_record_payload(c.record);
        EXPECT_EQ(bytes.size(), c.length);
        EXPECT_EQ(record_header_slot(c.record), c.header_slot);
        auto back = decode_record_payload(bytes);
        ASSERT_TRUE(back) << error_name(back.error());
        EXPECT_EQ(back->kind, c.record.kind);
        EXPECT_EQ(back->slot, c.record.kind == JournalRecordKind::trim_marker ? 0 : c.record.slot);
        // Commits come back with a default ballot, since their 9 + 154 bytes leave no room for
        // one.
        EXPECT_EQ(back->ballot, c.record.kind == JournalRecordKind::commit ? Ballot{} : c.record.ballot);
        EXPECT_TRUE(paxos_value_equal(back->value, c.record.value));
        EXPECT_EQ(back->trim_marker, c.record.trim_marker);
    }
}

TEST(RecordFormatTest, MalformedPayloadsFailInCheckOrder) {
    auto accept = encode_record_payload(accept_record(3, pair_value(1)));
    auto with_extra = accept;
    with_extra.push_back(0);
    auto bad_value = accept;
    bad_value[25] = 2;  // value tag
    struct Case {
        std::vector<uint8_t> bytes;
        Error error;
    };
    // The kind tag is checked before any length: a lone byte 4 fails as InvalidWriteTag. A valid
    // tag with too few bytes, a cut value or one extra trailing byte all fail as TruncatedRecord.
    // Byte 25 is the value's own tag in an accept.
    const Case cases[] = {
        {{}, Error::TruncatedRecord},
        {{4}, Error::InvalidWriteTag},
        {{0, 1, 2}, Error::TruncatedRecord},
        {std::vector<uint8_t>(accept.begin(), accept.begin() + 20), Error::TruncatedRecord},
        {std::vector<uint8_t>(accept.begin(), accept.end() - 1), Error::TruncatedRecord},
        {bad_value, Error::InvalidEntryTag},
        {with_extra, Error::TruncatedRecord},
        {std::vector<uint8_t>(48, 3), Error::TruncatedRecord},
    };
    for (const Case& c : cases) {
        auto r = decode_record_payload(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << c.bytes.size();
    }
}

TEST(RecordFormatTest, HeaderChecksNameTheirErrors) {
    auto payload = encode_record_payload(promise_record(1));
    auto good = encode_record_header(0, 1, 0, payload);
    struct Case {
        size_t offset;
        uint8_t value;
        Error error;
    };
    // Offset 0 breaks the magic, 4 the version, 6 a byte that must stay zero, and 25 the high byte
    // of the little-endian length at 24.
    const Case cases[] = {
        {0, 'X', Error::CorruptSegment},
        {4, 2, Error::UnsupportedSegmentVersion},
        {6, 1, Error::CorruptSegment},
        {25, 0x10, Error::CorruptSegment},  // payload length 4113
    };
    for (const Case& c : cases) {
        auto h = good;
        h[c.offset] = c.value;
        auto r = decode_record_header(h);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << c.offset;
    }
    EXPECT_TRUE(decode_record_header(good));
}

TEST(SegmentFormatTest, HeaderAndNames) {
    SegmentHeader h{test_database_id(), 1, {}};
    h.previous_digest[0] = 0xaa;
    h.previous_digest[31] = 0xbb;
    // The 64-byte header: magic QVS3, version byte 3, three zero bytes, 16-byte database id, a u64
    // at 24, and a 32-byte previous digest.
    auto bytes = encode_segment_header(h);
    std::vector<uint8_t> expected;
    ByteWriter w(expected);
    w.bytes(std::string_view("QVS3"));
    w.u8(3);
    w.zeros(3);
    w.bytes(test_database_id());
    w.u64(1);
    w.bytes(h.previous_digest);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin(), bytes.end()));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVS3");
    EXPECT_EQ(bytes[4], 3);
    EXPECT_EQ(get_u64(bytes.data() + 24), 1u);
    // File names are the number as 16 lowercase hex digits plus .qvj.
    EXPECT_EQ(segment_file_name(1), "0000000000000001.qvj");
    EXPECT_EQ(segment_file_name(0x1abc), "0000000000001abc.qvj");

    struct Case {
        std::string magic;
        uint8_t version;
        Error error;
    };
    // An older magic counts as an unsupported version, like version 4, while an unknown magic
    // counts as corruption.
    const Case cases[] = {
        {"QVS3", 4, Error::UnsupportedSegmentVersion},
        {"QVS2", 3, Error::UnsupportedSegmentVersion},
        {"QVSX", 3, Error::CorruptSegment},
    };
    for (const Case& c : cases) {
        auto b = bytes;
        std::copy(c.magic.begin(), c.magic.end(), b.begin());
        b[4] = c.version;
        auto r = decode_segment_header(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << c.magic;
    }
    // 63 bytes is one short of a header.
    EXPECT_EQ(decode_segment_header(std::span<const uint8_t>(bytes.data(), 63)).error(), Error::CorruptSegment);
}

TEST(ManifestFormatTest, FreshManifestBytes) {
    Manifest m;
    m.generation = 2;
    m.database_id = test_database_id();
    m.active_first_slot = 1;
    auto bytes = encode_manifest(m);
    ASSERT_TRUE(bytes);
    // The size with no sealed segments is 148 bytes.
    ASSERT_EQ(bytes->size(), 148u);
    std::vector<uint8_t> expected;
    ByteWriter w(expected);
    w.bytes(std::string_view("QVM3"));
    w.u32(3);
    w.u64(2);
    w.bytes(test_database_id());
    // These zeros stand for the ballot, decided slot and trim state, placing active_first_slot at
    // 104, the segment count u32 at 112 and the digest at 116.
    w.zeros(16 + 8 + 8 + 8 + 32);
    w.u64(1);
    w.u32(0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes->begin()));
    // The digest of the preceding 116 bytes is fixed as hex, so any encoding change shows up.
    EXPECT_EQ(hex_bytes_in_order(std::span<const uint8_t>(bytes->data() + 116, 32)),
              "f709412b66ef7c17dbb297bbb10e549299ad9e1e78fa78583b74bf48e05c8522");
}

// Trim slot 10, sealed segments 11-20 and 21-21, and the active segment from 22 form a list that
// passes the decoder's continuity checks.
Manifest two_segment_manifest() {
    Manifest m;
    m.generation = 9;
    m.database_id = test_database_id();
    m.highest_ballot = {4, 0, 2};
    m.decided_slot = 30;
    m.trim = {5, 10, {}};
    m.sealed = {{11, 20, {}}, {21, 21, {}}};
    m.sealed[0].digest[0] = 1;
    m.active_first_slot = 22;
    return m;
}

TEST(ManifestFormatTest, RoundTripsAndChecksTheSealedList) {
    auto bytes = encode_manifest(two_segment_manifest());
    ASSERT_TRUE(bytes);
    // Each sealed segment adds 48 bytes.
    EXPECT_EQ(bytes->size(), 148u + 96u);
    auto back = decode_manifest(*bytes, test_database_id());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sealed, two_segment_manifest().sealed);
    EXPECT_EQ(back->highest_ballot, (Ballot{4, 0, 2}));
    EXPECT_EQ(back->active_first_slot, 22u);

    struct Case {
        const char* what;
        void (*mutate)(Manifest&);
    };
    // Segments must follow on without gaps and end no lower than they start. The first must begin
    // at trim slot + 1, and the active one right after the last sealed; with none sealed, the
    // active one starts at trim slot + 1, which is 11 here.
    const Case cases[] = {
        {"gap between segments", [](Manifest& m) { m.sealed[1].first_slot = 22; m.sealed[1].last_slot = 22; m.active_first_slot = 23; }},
        {"last below first", [](Manifest& m) { m.sealed[1].last_slot = 20; m.active_first_slot = 21; }},
        {"first beyond trim slot + 1", [](Manifest& m) { m.trim.trim_slot = 9; }},
        {"active not after the last", [](Manifest& m) { m.active_first_slot = 23; }},
        {"no segment, active beyond trim + 1", [](Manifest& m) { m.sealed.clear(); m.active_first_slot = 12; }},
    };
    for (const Case& c : cases) {
        Manifest m = two_segment_manifest();
        c.mutate(m);
        auto b = encode_manifest(m);
        // The encoder accepts each broken list; only decoding rejects it.
        ASSERT_TRUE(b);
        auto r = decode_manifest(*b, test_database_id());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), Error::CorruptManifest) << c.what;
    }
}

// Rewrites bytes of a manifest and fixes its digest, so the later checks run.
std::vector<uint8_t> patched_manifest(size_t offset, std::vector<uint8_t> patch) {
    auto bytes = *encode_manifest(two_segment_manifest());
    std::copy(patch.begin(), patch.end(), bytes.begin() + offset);
    // The digest covers every byte before the last 32.
    Digest d = sha256({std::span<const uint8_t>(bytes.data(), bytes.size() - 32)});
    std::copy(d.begin(), d.end(), bytes.end() - 32);
    return bytes;
}

TEST(ManifestFormatTest, DamagedFilesNameTheirErrors) {
    auto good = *encode_manifest(two_segment_manifest());
    auto flipped = good;
    flipped[40] ^= 1;
    DatabaseId other = test_database_id();
    other[0] ^= 0xff;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Error error;
    };
    // Flipping byte 40 breaks only the digest, which the patched cases pass. The old magic QVM2
    // counts as an unsupported version, an unknown magic as corruption, and a segment count of 3
    // at offset 112 disagrees with the file's length.
    const Case cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 147), Error::CorruptManifest},
        {"flipped byte", flipped, Error::CorruptManifest},
        {"old magic", patched_manifest(0, {'Q', 'V', 'M', '2'}), Error::UnsupportedManifestVersion},
        {"other version", patched_manifest(4, {4, 0}), Error::UnsupportedManifestVersion},
        {"reserved version bytes", patched_manifest(6, {1, 0}), Error::CorruptManifest},
        {"unknown magic", patched_manifest(0, {'Q', 'V', 'X', '3'}), Error::CorruptManifest},
        {"count and length differ", patched_manifest(112, {3, 0, 0, 0}), Error::CorruptManifest},
    };
    for (const Case& c : cases) {
        auto r = decode_manifest(c.bytes, test_database_id());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
    // A valid file of another database is also CorruptManifest.
    EXPECT_EQ(decode_manifest(good, other).error(), Error::CorruptManifest);
}

TEST(ManifestFormatTest, TooManySegmentsIsRefusedBeforeEncoding) {
    Manifest m = two_segment_manifest();
    m.sealed.resize(kMaxManifestSegments + 1);
    // Exceeding kMaxManifestSegments fails at encoding, before any bytes are produced.
    EXPECT_EQ(encode_manifest(m).error(), Error::TooManySegments);
}

TEST(TrimFormatTest, TwoPinsLeaveTheOtherSlotsZero) {
    TrimState t;
    t.decision_slot = 90;
    t.trim_slot = 80;
    t.anchor_digest[31] = 7;
    t.configuration_id = 3;
    t.pin_count = 2;
    t.pins[0] = {11, 500, 1, 2};
    // The initializers run id, pinned slot, half B, half C, which differs from the byte order
    // written below.
    t.pins[1] = {12, 600, 3, 4};
    auto bytes = encode_trim_record(t);
    // Every field at its offset, built apart from the encoder.
    std::vector<uint8_t> expected;
    ByteWriter w(expected);
    w.bytes(std::string_view("QVTR"));
    w.u8(2);
    w.zeros(3);
    w.u64(90);
    w.u64(80);
    w.bytes(t.anchor_digest);
    w.u64(3);
    w.u8(2);
    for (const RetentionPin& p : {t.pins[0], t.pins[1]}) {
        w.u64(p.pin_id);
        w.u32(p.half_b);
        w.u64(p.pinned_slot);
        w.u32(p.half_c);
    }
    // Four 24-byte pin places follow the count at 64, and the two unused ones are zero, so the
    // body ends at 65 + 96 = 161, just before its 32-byte digest.
    w.zeros(48);
    ASSERT_EQ(expected.size(), 161u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin()));
    Digest digest = sha256({expected});
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), bytes.begin() + 161));
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "QVTR");
    // The version byte and the zero after it read as u16 2.
    EXPECT_EQ(get_u16(bytes.data() + 4), 2);
    EXPECT_EQ(bytes[64], 2);
    // Pin layout: id, half B, pinned slot, half C.
    EXPECT_EQ(get_u64(bytes.data() + 65), 11u);
    EXPECT_EQ(get_u32(bytes.data() + 73), 1u);
    EXPECT_EQ(get_u64(bytes.data() + 77), 500u);
    EXPECT_EQ(get_u32(bytes.data() + 85), 2u);
    EXPECT_TRUE(std::all_of(bytes.begin() + 65 + 48, bytes.begin() + 161, [](uint8_t b) { return b == 0; }));
    auto back = decode_trim_record(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
}

TEST(TrimFormatTest, DamagedFilesNameTheirErrors) {
    TrimState t;
    t.decision_slot = 4;
    auto good = encode_trim_record(t);
    // rehash rewrites the digest so that the check under test fails, not the digest check.
    auto rehash = [](std::array<uint8_t, kTrimRecordSize> b) {
        Digest d = sha256({std::span<const uint8_t>(b.data(), 161)});
        std::copy(d.begin(), d.end(), b.begin() + 161);
        return b;
    };
    auto version = good;
    version[4] = 1;
    auto reserved = good;
    reserved[6] = 1;
    auto magic = good;
    magic[0] = 'X';
    auto pins = good;
    pins[64] = 5;
    auto flipped = good;
    flipped[20] ^= 1;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Error error;
    };
    auto vec = [](const std::array<uint8_t, kTrimRecordSize>& a) { return std::vector<uint8_t>(a.begin(), a.end()); };
    // 192 bytes is one short of 161 + 32, and a pin count of 5 exceeds the four places. Version 1
    // is unsupported, while a nonzero byte 6 counts as corruption.
    const Case cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 192), Error::CorruptTrimRecord},
        {"digest", vec(flipped), Error::CorruptTrimRecord},
        {"magic", vec(rehash(magic)), Error::CorruptTrimRecord},
        {"version", vec(rehash(version)), Error::UnsupportedTrimVersion},
        {"reserved", vec(rehash(reserved)), Error::CorruptTrimRecord},
        {"pin count", vec(rehash(pins)), Error::CorruptTrimRecord},
    };
    for (const Case& c : cases) {
        auto r = decode_trim_record(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace qv
