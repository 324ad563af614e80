// The transport configuration and the links built from it, and the banner.
#include <gtest/gtest.h>

#include "node/links/peer_links.h"
#include "node/config/transport_config.h"
#include "tests/node/support/runtime_test_support.h"

namespace qv::test {
namespace {

// The split happens at the last colon, which is why an unbracketed IPv6 host such as "::1:7000"
// comes back as host "::1" and port 7000. Each bad case must fail with Error::InvalidEndpoint: a
// missing port, a missing host, an empty port, a port above 65535, a non-digit port, or a signed
// port.
TEST(TransportConfig, EndpointsSplitAtTheLastColon) {
    auto v6 = split_member_endpoint("::1:7000");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, 7000);
    for (std::string_view bad : {"127.0.0.1", ":7000", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:7x", "h:-1"}) {
        auto split = split_member_endpoint(bad);
        ASSERT_FALSE(split.has_value()) << bad;
        EXPECT_EQ(split.error(), Error::InvalidEndpoint) << bad;
    }
}

TEST(TransportConfig, LinksGoToPeersThisRoleSendsTo) {
    NodeConfig config;
    auto node = make_test_runtime(config);
    TransportConfig transport;
    const NodeRole roles[] = {NodeRole::DataVoter, NodeRole::DataVoter, NodeRole::Witness,
                              NodeRole::Standby,   NodeRole::ReadReplica, NodeRole::Gateway};
    // Members get ids 1 to 6, all with port 1. Each takes its role from the table at id - 1, so
    // member 3 is the witness and member 6 is the gateway.
    for (uint32_t id = 1; id <= 6; id++) transport.members.push_back({"127.0.0.1", id, 1, roles[id - 1]});
    // Each call builds the links again from scratch, so the same member list can be checked again
    // after the engine's role changes.
    auto ids = [&] {
        std::vector<std::shared_ptr<PeerLink>> links;
        create_peer_links(*node, transport, links);
        std::vector<uint32_t> out;
        for (auto& l : links) out.push_back(l->peer_id);
        return out;
    };
    // A voter links to every other member but gateways.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{2, 3, 4, 5}));
    // A member that does not vote links only to data-voters and witnesses.
    node->engine->role = NodeRole::Standby;
    // After the switch only member 2 (a data-voter) and member 3 (the witness) stay linked; the
    // standby and the read replica drop out.
    EXPECT_EQ(ids(), (std::vector<uint32_t>{2, 3}));
    release_test_runtime(std::move(node));
}

TEST(NodeBanner, SingleNodeBannerCountsOneMember) {
    RunningNode node;
    set_test_node_settings(node.config.settings, 1, unused_loopback_port());
    node.start();
    ASSERT_TRUE(node.wait_listening());
    ASSERT_TRUE(node.stop());
    const NodeSettings& s = node.config.settings;
    // Only the banner up to "configuration " is compared, because what follows that word is not
    // fixed by these settings.
    const std::string expected = "\nqavel node 1\n  state       starting; waiting for a leader\n"
                                 "  role        data-voter\n  data        " +
                                 s.data_dir + "\n  listen      127.0.0.1:" + std::to_string(s.listen_port) +
                                 "\n  transport   INSECURE TEST TCP\n  cluster     1 member(s), configuration ";
    EXPECT_EQ(node.diagnostics().substr(0, expected.size()), expected);
    // The durability line only has to appear somewhere in the diagnostics, followed by a blank
    // line.
    EXPECT_NE(node.diagnostics().find("\n  durability  os sync\n\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
