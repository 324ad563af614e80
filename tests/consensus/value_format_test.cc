/*
 * Tests the byte encoding of consensus values and ballots. Each shared sample value must
 * round-trip through encode_paxos_value and decode_paxos_value with the length
 * encoded_value_length predicts. Golden bytes pin the write command and ballot layouts. Mutated,
 * truncated or random inputs must either fail with a specific error or decode to a value that
 * re-encodes to exactly the bytes consumed. The helpers encode and decode_all wrap ByteWriter and
 * ByteReader so that every test works on plain byte vectors.
 */
#include "engine/consensus/value_format.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/consensus/value_samples.h"
#include "util/hex.h"

namespace qv {
namespace {

// Encodes one value into a fresh vector through a writer that appends to it.
std::vector<uint8_t> encode(const PaxosValue& v) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    encode_paxos_value(v, w);
    return out;
}

// Decodes one value from the start of bytes. The reader position is stored whether or not decoding
// succeeded, so callers can compare it with the bytes the value occupies.
Result<PaxosValue> decode_all(const std::vector<uint8_t>& bytes, size_t* consumed = nullptr) {
    ByteReader r(bytes);
    auto v = decode_paxos_value(r);
    if (consumed) *consumed = r.position();
    return v;
}

TEST(ValueFormat, EveryKindRoundTrips) {
    for (const auto& [name, value] : test::sample_values()) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bytes = encode(value);
        // Stop signs vary in size: 13 fixed bytes plus 4 per voter plus the metadata. For example,
        // 3 voters and 4 metadata bytes give 13 + 12 + 4 = 29. Every other kind is a fixed
        // 154-byte block.
        EXPECT_EQ(bytes.size(), encoded_value_length(value));
        if (value.is_stop())
            EXPECT_EQ(bytes.size(), 13u + 4u * value.stop.member_count + value.stop.metadata_length);
        else
            EXPECT_EQ(bytes.size(), 154u);
        // A trailing byte is left for the caller, not consumed.
        bytes.push_back(0xee);
        size_t consumed = 0;
        auto back = decode_all(bytes, &consumed);
        ASSERT_TRUE(back.has_value()) << error_name(back.error());
        EXPECT_EQ(consumed, bytes.size() - 1);
        EXPECT_TRUE(paxos_value_equal(*back, value));
        // Dropping the extra byte lets the re-encoding be compared byte for byte with the
        // original, proving decoding kept every field.
        bytes.pop_back();
        EXPECT_EQ(encode(*back), bytes);
    }
}

TEST(ValueFormat, FullStopSignIsTheLargestValue) {
    // Nine voters and 512 metadata bytes give 13 + 36 + 512 = 561.
    EXPECT_EQ(encode(make_stop_value(test::sample_stop(9, 512))).size(), kMaxValueBytes);
    EXPECT_EQ(kMaxValueBytes, 561u);
}

TEST(ValueFormat, WriteCommandGoldenBytes) {
    // Encoded order differs from memory order: chains and digest come before
    // the payload length and counts.
    const std::string expected =
        "00"    // command tag
        "01"    // kind write
        "101112131415161718191a1b1c1d1e1f"  // database id
        "303132333435363738393a3b3c3d3e3f"  // batch id
        "0807060504030201"                  // base slot
        "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"  // base chain
        "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"  // result chain
        "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"  // payload digest
        "1817161514131211"                  // payload length
        "24232221"                          // range count
        "34333231";                         // page count
    // Integers are little-endian, as in the base slot. The fields sum to 1 + 1 + 16 + 16 + 8 + 32
    // + 32 + 32 + 8 + 4 + 4 = 154, the fixed command block size.
    EXPECT_EQ(hex_bytes_in_order(encode(make_write_value(test::sample_write_entry()))), expected);
}

TEST(ValueFormat, NoopIsTagAndZeroBlock) {
    std::vector<uint8_t> bytes = encode(make_noop_value());
    // The no-op's tag and kind are both zero, and every padding byte must be zero too.
    EXPECT_EQ(bytes, std::vector<uint8_t>(154, 0));
}

// One byte at offset in the encoding of base is overwritten, and decoding must then fail with
// expected.
struct Mutation {
    const char* name;
    PaxosValue base;
    size_t offset;  // byte of the encoding to overwrite
    uint8_t byte;
    Error expected;
};

// An unknown name records a test failure and returns a default value, so the remaining cases still
// run.
PaxosValue sample(const char* name) {
    for (auto& s : test::sample_values())
        if (s.name == name) return s.value;
    ADD_FAILURE() << name;
    return {};
}

TEST(ValueFormat, SingleByteMutationsFailWithTheirError) {
    const PaxosValue noop = make_noop_value();
    const PaxosValue stop3 = make_stop_value(test::sample_stop(3, 4));
    // With next id 1, overwriting byte 1 (the low byte of the little-endian id) with 0 yields id
    // 0.
    StopSign next1 = test::sample_stop(1, 0);
    next1.next_configuration_id = 1;
    const PaxosValue stop_next1 = make_stop_value(next1);
    // Stop sign layout: tag 0, next id 1..8, count 9..10, ids from 11, then
    // the metadata length and the metadata.
    const std::vector<Mutation> cases = {
        {"tag 2", noop, 0, 2, Error::InvalidEntryTag},
        {"tag ff", stop3, 0, 0xff, Error::InvalidEntryTag},
        {"command kind 6", noop, 1, 6, Error::InvalidTag},
        {"noop second block byte", noop, 2, 1, Error::NonCanonicalPadding},
        {"noop last block byte", noop, 153, 0x80, Error::NonCanonicalPadding},
        {"pair byte after second word", sample("pair"), 1 + 17, 1, Error::NonCanonicalPadding},
        {"trim policy 1", sample("trim"), 1 + 49, 1, Error::InvalidPolicy},
        {"trim byte after policy", sample("trim"), 1 + 50, 1, Error::NonCanonicalPadding},
        {"pin_add byte after half C", sample("pin_add"), 1 + 65, 1, Error::NonCanonicalPadding},
        {"pin_remove byte after id", sample("pin_remove"), 1 + 9, 1, Error::NonCanonicalPadding},
        {"stop count 0", stop3, 9, 0, Error::InvalidStopSign},
        {"stop count 10", stop3, 9, 10, Error::InvalidStopSign},
        {"stop next configuration 0", stop_next1, 1, 0, Error::InvalidStopSign},
        {"stop duplicate voter", stop3, 11 + 8, 100, Error::InvalidStopSign},
        {"stop voter id 0", stop3, 11 + 4, 0, Error::InvalidStopSign},
        {"stop metadata length high byte", stop3, 11 + 12 + 1, 2, Error::InvalidStopSign},
    };
    for (const Mutation& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = encode(c.base);
        ASSERT_LT(c.offset, bytes.size());
        // A mutation that left the byte unchanged would decode successfully and test nothing.
        ASSERT_NE(bytes[c.offset], c.byte);
        bytes[c.offset] = c.byte;
        auto v = decode_all(bytes);
        ASSERT_FALSE(v.has_value());
        // Names are compared so that a mismatch prints readable errors.
        EXPECT_EQ(error_name(v.error()), error_name(c.expected));
    }
}

TEST(ValueFormat, TruncationsAndOrderOfChecks) {
    // Member count 0 is refused even when the bytes end right after it.
    std::vector<uint8_t> count0 = {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Byte 0 is the stop tag, bytes 1 to 8 the next id and bytes 9 to 10 a zero count. The count
    // is refused before any voter bytes are needed.
    EXPECT_EQ(decode_all(count0).error(), Error::InvalidStopSign);
    // A stop sign cut inside its metadata is truncated, not invalid, even
    // though its next configuration id is 0 (truncation is checked first).
    std::vector<uint8_t> cut = encode(make_stop_value(test::sample_stop(2, 10)));
    cut.resize(cut.size() - 3);
    // Three bytes are cut from the 10-byte metadata, and the next id is zeroed so that only the
    // order of checks decides the error.
    for (size_t i = 1; i <= 8; i++) cut[i] = 0;
    EXPECT_EQ(decode_all(cut).error(), Error::TruncatedRecord);
    // Every proper prefix of every sample fails as truncated.
    for (const auto& [name, value] : test::sample_values()) {
        std::vector<uint8_t> bytes = encode(value);
        // n starts at 0, so the empty input is covered too.
        for (size_t n = 0; n < bytes.size(); n++) {
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
            auto v = decode_all(prefix);
            ASSERT_FALSE(v.has_value()) << name << " prefix " << n;
            EXPECT_EQ(v.error(), Error::TruncatedRecord) << name << " prefix " << n;
        }
    }
    // A short block is truncated whatever its kind byte says.
    std::vector<uint8_t> short_block = {0, 9, 0};
    // Tag 0 with an invalid kind byte, yet the length check wins.
    EXPECT_EQ(decode_all(short_block).error(), Error::TruncatedRecord);
}

TEST(ValueFormat, RandomBytesFailOrReencodeIdentically) {
    // A fixed seed keeps every case reproducible by its index.
    std::mt19937_64 rng(20261214);
    auto byte = [&] { return uint8_t(rng()); };
    size_t decoded = 0;
    for (int i = 0; i < 20000; i++) {
        std::vector<uint8_t> bytes;
        if (i % 2 == 0) {
            // Mutate a real encoding so that many inputs get deep into the
            // checks; the rest are noise.
            auto samples = test::sample_values();
            bytes = encode(samples[rng() % samples.size()].value);
            int flips = 1 + int(rng() % 3);
            for (int f = 0; f < flips; f++) {
                size_t at = rng() % bytes.size();
                bytes[at] = (rng() % 2) ? byte() : 0;
            }
            // One in four mutated encodings is also cut to a random length from 0 to its full
            // size.
            if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
        } else {
            bytes.resize(rng() % 600);
            for (auto& b : bytes) b = (rng() % 3) ? 0 : byte();
            // The first byte is set to 0, 1 or 2, so most inputs carry a command or stop tag and 2
            // exercises the invalid one.
            if (!bytes.empty()) bytes[0] = uint8_t(rng() % 3);
        }
        size_t consumed = 0;
        auto v = decode_all(bytes, &consumed);
        if (!v) continue;
        decoded++;
        std::vector<uint8_t> again = encode(*v);
        // Any accepted input must re-encode to exactly its consumed prefix, so the decoder accepts
        // only one encoding per value.
        ASSERT_EQ(again, std::vector<uint8_t>(bytes.begin(), bytes.begin() + consumed))
            << "case " << i;
    }
    // Requiring many successful decodes keeps the canonical check from passing vacuously.
    EXPECT_GT(decoded, 1000u);
}

TEST(ValueFormat, BallotOrderAndEncoding) {
    struct Case {
        Ballot low, high;
    };
    // Ballots order by their first field, then the second, then the third. For example, {5, 0, 9}
    // < {5, 1, 2} because the second field decides before the third is looked at.
    const Case cases[] = {
        {{5, 0, 9}, {5, 1, 2}},
        {{5, 1, 2}, {6, 0, 0}},
        {{0, 0, 0}, {0, 0, 1}},
        {{1, 7, 7}, {1, 7, 8}},
    };
    for (const Case& c : cases) {
        EXPECT_LT(c.low, c.high);
        EXPECT_NE(c.low, c.high);
    }
    EXPECT_EQ((Ballot{3, 4, 5}), (Ballot{3, 4, 5}));
    EXPECT_TRUE(Ballot{}.is_zero());

    std::vector<uint8_t> out;
    ByteWriter w(out);
    // An 8-byte field followed by two 4-byte fields, each little-endian, makes 16 bytes in all.
    encode_ballot({0x0102030405060708ull, 0x11121314, 0x21222324}, w);
    EXPECT_EQ(hex_bytes_in_order(out), "08070605040302011413121124232221");
    ByteReader r(out);
    auto b = decode_ballot(r);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, (Ballot{0x0102030405060708ull, 0x11121314, 0x21222324}));
    // Fifteen bytes are one short of a ballot.
    out.pop_back();
    ByteReader short_reader(out);
    EXPECT_EQ(decode_ballot(short_reader).error(), Error::TruncatedRecord);
}

TEST(ValueFormat, EqualityLooksAtEveryEncodedField) {
    auto samples = test::sample_values();
    for (size_t i = 0; i < samples.size(); i++)
        for (size_t j = 0; j < samples.size(); j++)
            EXPECT_EQ(paxos_value_equal(samples[i].value, samples[j].value), i == j)
                << samples[i].name << " vs " << samples[j].name;
    PaxosValue a = make_stop_value(test::sample_stop(3, 4));
    PaxosValue b = a;
    // With metadata length 4, a difference at index 500 still makes the values unequal, so
    // equality compares the whole metadata array.
    b.stop.metadata[500] = 1;  // past the length, but still compared
    EXPECT_FALSE(paxos_value_equal(a, b));
    WriteEntry e = test::sample_write_entry();
    PaxosValue w1 = make_write_value(e);
    e.page_count++;
    EXPECT_FALSE(paxos_value_equal(w1, make_write_value(e)));
}

}  // namespace
}  // namespace qv
