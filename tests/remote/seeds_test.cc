/*
 * Checks parse_seeds against seed lists it must refuse, each with the error it reports, and
 * against accepted lists whose parsed host, port and unix path are read back.
 */
#include <gtest/gtest.h>

#include "client/remote/seeds.h"

namespace qv {
namespace {

TEST(Seeds, RefusedSeedLists) {
    struct Case {
        std::vector<std::string> seeds;
        Error error;
    };
    const Case cases[] = {
        {{"unix:"}, Error::InvalidEndpoint},
        {{"127.0.0.1"}, Error::InvalidEndpoint},
        {{":7000"}, Error::InvalidEndpoint},
        {{"127.0.0.1:"}, Error::InvalidEndpoint},
        {{"127.0.0.1:65536"}, Error::InvalidEndpoint},
        {{"127.0.0.1:+70"}, Error::InvalidEndpoint},
        {{"127.0.0.1:7x"}, Error::InvalidEndpoint},
        {{"127.0.0.1:7000", "127.0.0.1:7000"}, Error::DuplicateSeed},
        // The duplicate is found before the bad seed that precedes it.
        {{"unix:", "unix:"}, Error::DuplicateSeed},
        {{"unix:/tmp/node.sock", "127.0.0.1:7000"}, Error::UnixSeedNotAlone},
    };
    for (const Case& c : cases) {
        auto parsed = parse_seeds(c.seeds);
        // Streaming the first seed labels a failing case in the test output.
        ASSERT_FALSE(parsed) << c.seeds[0];
        EXPECT_EQ(parsed.error(), c.error) << c.seeds[0];
    }
}

TEST(Seeds, HostsPortsAndUnixPaths) {
    // "::1:7000" is split at its last colon, giving host "::1" and port 7000, so an unbracketed
    // IPv6 host is accepted; ports 0 and 65535 are the accepted ends of the range, while 65536 was
    // refused above.
    std::vector<std::string> seeds = {"::1:7000", "10.0.0.1:0", "127.0.0.1:65535"};
    auto parsed = parse_seeds(seeds);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0].host, "::1");
    EXPECT_EQ((*parsed)[0].port, 7000);
    EXPECT_FALSE((*parsed)[0].unix_path);
    EXPECT_FALSE((*parsed)[0].expected_node_id);
    EXPECT_EQ((*parsed)[2].port, 65535);

    // A unix seed keeps a relative path as written, has no host port, so port reads 0.
    std::vector<std::string> relative = {"unix:run/node.sock"};
    auto unix_seed = parse_seeds(relative);
    ASSERT_TRUE(unix_seed);
    EXPECT_EQ((*unix_seed)[0].unix_path, "run/node.sock");
    EXPECT_EQ((*unix_seed)[0].port, 0);
}

}  // namespace
}  // namespace qv
