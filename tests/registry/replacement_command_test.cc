/*
 * Fixes the text form of a replacement command: the tag qv3, the digest as 64 hex digits, the
 * operation id in 16 digits, the old and new node ids in 8 digits each, then the endpoint.
 * format_replacement_command emits lower-case, fixed-width fields and refuses endpoints the parser
 * would reject. parse_replace_command also accepts runs of spaces and upper-case hex, and it
 * reports every malformed input as CorruptStopSign. The expected configuration id in
 * ReplacementArgs is not part of the text.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/store/replacement_command_format.h"

namespace qv {
namespace {

Digest sample_digest() {
    Digest d{};
    for (size_t i = 0; i < d.size(); i++) d[i] = static_cast<uint8_t>(0xF0 - i);
    return d;
}

// This is sample_digest written as lower-case hex, the form the formatter must produce.
const std::string kDigestHex = "f0efeeedecebeae9e8e7e6e5e4e3e2e1e0dfdedddcdbdad9d8d7d6d5d4d3d2d1";

TEST(ReplaceCommand, FormatsLowerCaseFixedWidthFields) {
    // Expected configuration 9 does not appear in the text, and the parsed ReplaceCommand has no
    // field for it.
    ReplacementArgs args{0xABCDEF, 9, 2, 0x1000, "10.0.0.9:7000"};
    auto text = format_replacement_command(sample_digest(), args);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "qv3 " + kDigestHex + " 0000000000abcdef 00000002 00001000 10.0.0.9:7000");

    auto back = parse_replace_command(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, (ReplaceCommand{sample_digest(), 0xABCDEF, 2, 0x1000, "10.0.0.9:7000"}));
}

TEST(ReplaceCommand, LongestFormIs168Bytes) {
    // Widest fields and a 64-byte endpoint: 3 + 64 + 16 + 8 + 8 + 64 bytes of fields plus 5 spaces
    // make 168, which must equal kMaxReplaceCommandLength.
    ReplacementArgs args{UINT64_MAX, 1, UINT32_MAX, UINT32_MAX, std::string(63, 'e') + ":"};
    auto text = format_replacement_command(sample_digest(), args);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), kMaxReplaceCommandLength);
    EXPECT_TRUE(parse_replace_command(*text).has_value());
}

TEST(ReplaceCommand, FormatRefusesAnEndpointNoReaderAccepts) {
    // Empty, containing a space, lacking a colon, or 65 bytes long: each of these endpoints would
    // fail parsing, so formatting refuses it up front.
    for (std::string ep : {std::string(""), std::string("a b:1"), std::string("host"), std::string(65, ':')}) {
        ReplacementArgs args{1, 1, 1, 2, ep};
        EXPECT_EQ(format_replacement_command(sample_digest(), args).error(), Error::InvalidEndpoint) << ep;
    }
}

TEST(ReplaceCommand, ParseTable) {
    const std::string op = "0000000000abcdef";
    const std::string upper_digest = "F0EFEEEDECEBEAE9E8E7E6E5E4E3E2E1E0DFDEDDDCDBDAD9D8D7D6D5D4D3D2D1";
    // The same separator goes between all six tokens, so the separator rows change one thing at a
    // time.
    auto cmd = [&](const std::string& sep, const std::string& digest, const std::string& opid,
                   const std::string& old_node, const std::string& new_node, const std::string& ep) {
        return "qv3" + sep + digest + sep + opid + sep + old_node + sep + new_node + sep + ep;
    };
    struct Row {
        const char* what;
        std::string text;
        bool ok;
    };
    // "five tokens" cuts the text at byte 104, just after the space that follows the new node id,
    // so only the endpoint is missing.
    const Row rows[] = {
        {"single spaces", cmd(" ", kDigestHex, op, "00000002", "00001000", "h:7"), true},
        {"double spaces", cmd("  ", kDigestHex, op, "00000002", "00001000", "h:7"), true},
        {"leading and trailing spaces", "   " + cmd(" ", kDigestHex, op, "00000002", "00001000", "h:7") + "  ",
         true},
        {"upper-case hex", cmd(" ", upper_digest, "0000000000ABCDEF", "00000002", "00001000", "h:7"), true},
        {"empty text", "", false},
        {"spaces only", "     ", false},
        {"other tag", "qv2" + cmd(" ", kDigestHex, op, "00000002", "00001000", "h:7").substr(3), false},
        {"15-digit operation id", cmd(" ", kDigestHex, op.substr(1), "00000002", "00001000", "h:7"), false},
        {"17-digit operation id", cmd(" ", kDigestHex, "0" + op, "00000002", "00001000", "h:7"), false},
        {"63-digit digest", cmd(" ", kDigestHex.substr(1), op, "00000002", "00001000", "h:7"), false},
        {"non-hex digest", cmd(" ", "x" + kDigestHex.substr(1), op, "00000002", "00001000", "h:7"), false},
        {"7-digit node", cmd(" ", kDigestHex, op, "0000002", "00001000", "h:7"), false},
        {"9-digit node", cmd(" ", kDigestHex, op, "00000002", "000001000", "h:7"), false},
        {"node with a sign", cmd(" ", kDigestHex, op, "+0000002", "00001000", "h:7"), false},
        {"endpoint without colon", cmd(" ", kDigestHex, op, "00000002", "00001000", "h7"), false},
        {"endpoint of 65 bytes", cmd(" ", kDigestHex, op, "00000002", "00001000", std::string(65, ':')), false},
        {"tab inside the endpoint", cmd(" ", kDigestHex, op, "00000002", "00001000", "h:\t7"), false},
        {"tab as separator", cmd("\t", kDigestHex, op, "00000002", "00001000", "h:7"), false},
        {"seventh token", cmd(" ", kDigestHex, op, "00000002", "00001000", "h:7") + " extra", false},
        {"five tokens", cmd(" ", kDigestHex, op, "00000002", "00001000", "").substr(0, 104), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = parse_replace_command(row.text);
        if (row.ok) {
            ASSERT_TRUE(r.has_value());
            // Every accepted row decodes to the same command, so letter case and spacing do not
            // change the values.
            EXPECT_EQ(*r, (ReplaceCommand{sample_digest(), 0xABCDEF, 2, 0x1000, "h:7"}));
        } else {
            ASSERT_FALSE(r.has_value());
            // All failures share the single code CorruptStopSign, whatever the fault.
            EXPECT_EQ(r.error(), Error::CorruptStopSign);
        }
    }
}

}  // namespace
}  // namespace qv
