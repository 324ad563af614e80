/*
 * Tests the util helpers: JSON string escaping through a buffer and through a failing writer,
 * base64 round trips and rejects, hex byte orders, SHA-256, CRC-32 and HMAC over split input, and
 * the little-endian writer and reader.
 */
#include <gtest/gtest.h>

#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/json_string.h"
#include "util/le.h"

namespace qv {
namespace {

// Views the characters as bytes without copying. The span is valid only while the string is, which
// here is string literals.
std::span<const uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(JsonStringTest, EscapesByTheTable) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"", "\"\""},
        {std::string("a\x01\"\xc3\xa9", 5), std::string("\"a\\u0001\\\"\xc3\xa9\"")},
        {"\t\n\r\\", "\"\\t\\n\\r\\\\\""},
        {std::string("\x1f\x7f\x00", 3), std::string("\"\\u001f\x7f\\u0000\"")},
        {"plain text", "\"plain text\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    std::string out;
    append_json_string(out, std::string("a\x01\"\xc3\xa9", 5));
    EXPECT_EQ(out.size(), 13u);
}

TEST(JsonStringTest, FirstWriterErrorEndsTheEscaping) {
    int writes = 0;
    Status s = write_json_string(
        [&](std::string_view) -> Status {
            if (++writes == 2) return fail(Error::WriteFailed);
            return ok();
        },
        "a\nb");
    EXPECT_EQ(s.error(), Error::WriteFailed);
    // A count of exactly 2 shows that no write follows the failed one.
    EXPECT_EQ(writes, 2);
}

TEST(Base64Test, RoundTripsAndRefusesNonCanonicalText) {
    // Lengths 0 to 9 cover every remainder mod 3, so every padding form is used. uint8_t(i * 37 +
    // 200) wraps past 255.
    for (size_t n = 0; n < 10; n++) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; i++) data[i] = uint8_t(i * 37 + 200);
        auto back = base64_decode(base64_encode(data));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
    EXPECT_EQ(base64_encode(bytes_of("f")), "Zg==");
    EXPECT_EQ(base64_encode(bytes_of("foobar")), "Zm9vYmFy");
    // Each string is malformed or is not the single canonical encoding of its bytes, so each must
    // be refused.
    for (const char* bad : {"Zg=", "Zh==", "Z===", "Zg=a", "Zg==Zg==", "Zm9v YmFy", "Zm9-"})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(HexTest, EachConventionHasItsByteOrder) {
    const uint8_t b[] = {0x01, 0x02, 0xab};
    EXPECT_EQ(hex_bytes_in_order(b), "0102ab");
    // Little-endian number form: the last byte is printed first.
    EXPECT_EQ(hex_le_number(b), "ab0201");
    EXPECT_EQ(hex_u64(0x1f), "000000000000001f");
    uint8_t back[3];
    ASSERT_TRUE(parse_hex_le_number("ab0201", back));
    // Parsing reverses the order again, so "ab0201" puts 0x01 back at index 0.
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(parse_hex_u64("000000000000001f"), 0x1fu);
    // Only 16 lowercase digits are accepted. Uppercase and 15 digits both fail.
    EXPECT_FALSE(parse_hex_u64("000000000000001F"));
    EXPECT_FALSE(parse_hex_u64("00000000000001f"));
}

TEST(HashTest, PartsHashAsIfConcatenated) {
    // SHA-256("abc")
    EXPECT_EQ(hex_bytes_in_order(sha256({bytes_of("a"), bytes_of(""), bytes_of("bc")})),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crc32(bytes_of("123456789")), 0xcbf43926u);
    // The second argument continues from the CRC of the first part, so "12345" then "6789" gives
    // the same value as "123456789" read at once.
    EXPECT_EQ(crc32(bytes_of("6789"), crc32(bytes_of("12345"))), 0xcbf43926u);
}

// RFC 4231, case 2, whole and piece by piece.
TEST(HashTest, HmacOfPiecesIsTheHmacOfTheWhole) {
    const std::string_view expected = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    EXPECT_EQ(hex_bytes_in_order(hmac_sha256(bytes_of("Jefe"), {bytes_of("what do ya want for nothing?")})), expected);
    HmacSha256 mac(bytes_of("Jefe"));
    // The empty piece must leave the MAC unchanged.
    for (std::string_view piece : {"what do ya", "", " want for nothing?"}) mac.update(bytes_of(piece));
    EXPECT_EQ(hex_bytes_in_order(mac.finish()), expected);
}

TEST(LeTest, ReaderFailsPastTheEnd) {
    std::vector<uint8_t> buf;
    ByteWriter w(buf);
    w.u16(0x1234);
    w.u64(0x0102030405060708);
    // Little-endian, so the low byte 0x34 comes first.
    EXPECT_EQ(buf[0], 0x34);
    ByteReader r(buf);
    EXPECT_EQ(r.u16(), 0x1234);
    EXPECT_EQ(r.u64(), 0x0102030405060708u);
    EXPECT_TRUE(r.at_end());
    // A read past the end returns 0 and clears ok(), which a caller can check once after several
    // reads.
    EXPECT_EQ(r.u8(), 0);
    EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qv
