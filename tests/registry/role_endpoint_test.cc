/*
 * Checks the role table and the endpoint text rules. Each of the five role bytes 0 to 4 must map
 * to one name and one capability set and round-trip through name parsing, while other bytes and
 * near-miss names are refused. Endpoint text is accepted or refused byte by byte, and
 * format_host_port must join host and port only while the result fits in sixty-four bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/store/endpoint.h"
#include "engine/store/node_role.h"

namespace qv {
namespace {

TEST(NodeRole, CapabilitiesNamesAndBytesPerRole) {
    struct Row {
        uint8_t byte;
        const char* name;
        RoleCapabilities caps;  // votes, campaigns, stores_log, has_local_store,
                                // serves_reads, serves_writes, promotion_eligible
    };
    // Only data-voter has every capability and only gateway has none; witness votes and stores the
    // log without a local store, and standby and read-replica differ only in promotion
    // eligibility.
    const Row rows[] = {
        {0, "data-voter", {true, true, true, true, true, true, true}},
        {1, "witness", {true, false, true, false, false, false, false}},
        {2, "standby", {false, false, true, true, true, false, true}},
        {3, "read-replica", {false, false, true, true, true, false, false}},
        {4, "gateway", {false, false, false, false, false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto role = node_role_from_byte(row.byte);
        ASSERT_TRUE(role.has_value());
        EXPECT_EQ(role_capabilities(*role), row.caps);
        EXPECT_EQ(node_role_name(*role), row.name);
        // Parsing the name must give back the role the byte gave, so byte, name and role agree in
        // both directions.
        EXPECT_EQ(parse_node_role_name(row.name), role);
    }
}

TEST(NodeRole, UnknownBytesAndNamesAreRefused) {
    EXPECT_FALSE(node_role_from_byte(5).has_value());
    EXPECT_FALSE(node_role_from_byte(255).has_value());
    // Names must match exactly: a changed case, a trailing space, an underscore for the hyphen and
    // a bare "voter" are all refused.
    for (const char* name : {"", "Data-Voter", "data-voter ", "voter", "read_replica"}) {
        EXPECT_FALSE(parse_node_role_name(name).has_value()) << name;
    }
    // A role value outside the table gets default capabilities rather than another role's.
    EXPECT_EQ(role_capabilities(static_cast<NodeRole>(9)), RoleCapabilities{});
}

TEST(Endpoint, ByteRules) {
    struct Row {
        std::string text;
        bool valid;
    };
    // Per these rows, 64 bytes is the longest accepted text, a lone colon passes, a colon is
    // required, and a space, CR, LF, DEL, any byte above 0x7f or a NUL fails.
    const Row rows[] = {
        {"a:1", true},
        {":", true},
        {"[::1]:7000", true},
        {"host.example:65535", true},
        {std::string(63, 'h') + ":", true},
        {std::string(64, 'h') + ":", false},  // 65 bytes
        {"", false},
        {"hostonly", false},
        {"a b:1", false},
        {"a:1\n", false},
        {"a:1\r", false},
        {std::string("a:\x7f"), false},
        {std::string("a:\x80"), false},
        {std::string("a:\0", 3), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(endpoint_text_valid(row.text), row.valid);
        // make_endpoint must agree with endpoint_text_valid: valid text is kept byte for byte, and
        // invalid text gives InvalidEndpoint.
        auto e = make_endpoint(row.text);
        if (row.valid) {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->view(), row.text);
        } else {
            EXPECT_EQ(e.error(), Error::InvalidEndpoint);
        }
    }
}

TEST(Endpoint, FormatHostPortFitsSixtyFourBytes) {
    auto e = format_host_port("10.0.0.1", 7001);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->view(), "10.0.0.1:7001");

    // Port 0 is written as "0", not refused.
    EXPECT_EQ(format_host_port("h", 0)->view(), "h:0");

    std::string host(58, 'x');  // 58 + ":" + "65535" = 64
    auto longest = format_host_port(host, 65535);
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->view(), host + ":65535");

    // One more host byte makes 65 bytes; too long is NoSpaceLeft here, not InvalidEndpoint, even
    // for a 200-byte host.
    EXPECT_EQ(format_host_port(host + "x", 65535).error(), Error::NoSpaceLeft);
    EXPECT_EQ(format_host_port(std::string(200, 'x'), 1).error(), Error::NoSpaceLeft);
}

}  // namespace
}  // namespace qv
