// The MACs of the handshake and of every authenticated frame are
// HMAC-SHA-256 over several parts; the parts must hash as if concatenated.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/hash.h"
#include "util/hex.h"

namespace qv {
namespace {

// A key, a message and the expected MAC written as hex.
struct Vector {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* mac;  // full 32 bytes, or a prefix for the truncated case
};

std::vector<uint8_t> repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }
// Copies the characters without the terminating NUL.
std::vector<uint8_t> text(const char* s) { return std::vector<uint8_t>(s, s + std::char_traits<char>::length(s)); }

// For every split point from 0 to the message size, the two-part MAC must equal the expected
// value. The ends are included, where one part is empty.
TEST(HmacSha256, MatchesRfc4231AtEverySplit) {
    std::vector<uint8_t> key4;
    // key4 holds the bytes 1 through 25.
    for (uint8_t i = 1; i <= 25; i++) key4.push_back(i);
    const Vector vectors[] = {
        {"case 1", repeat(0x0b, 20), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", repeat(0xaa, 20), repeat(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", key4, repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"case 6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", repeat(0xaa, 131),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key "
              "needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // Cases 6 and 7 use 131-byte keys, longer than the 64-byte SHA-256 block, so the key is hashed
    // first.
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.name);
        std::span<const uint8_t> data(v.data);
        for (size_t split = 0; split <= data.size(); split++) {
            SCOPED_TRACE(split);
            Digest mac = hmac_sha256(v.key, {data.first(split), data.subspan(split)});
            std::string hex = hex_bytes_in_order(mac);
            // Only as many hex characters as are expected get compared. Case 5's 32 characters
            // check a 16-byte truncated MAC; the other cases check all 32 bytes.
            EXPECT_EQ(hex.substr(0, std::string(v.mac).size()), v.mac);
        }
        // Three parts with an empty one in the middle hash the same.
        size_t half = data.size() / 2;
        Digest mac = hmac_sha256(v.key, {data.first(half), {}, data.subspan(half)});
        EXPECT_EQ(hex_bytes_in_order(mac).substr(0, std::string(v.mac).size()), v.mac);
    }
}

}  // namespace
}  // namespace qv
