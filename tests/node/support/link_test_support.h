// A peer link of a test runtime, dialling a listener the test holds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "node/runtime/peer_link.h"
#include "tests/node/support/runtime_test_support.h"
#include "transport/connection.h"

namespace qv::test {

class LinkHarness {
public:
    // The knobs and credentials come from `config.settings`, set before.
    LinkHarness();
    ~LinkHarness();
    NodeConfig config;
    std::unique_ptr<NodeRuntime> node;
    std::shared_ptr<PeerLink> link;
    platform::Socket listener;
    // The loopback address of the listener and of the link's dials.
    std::string host = "127.0.0.1";
    uint16_t port = 0;

    // Opens the runtime (of a group of `voter_ids`, none: the node alone)
    // and the listener (optionally at a given port).
    void open(uint16_t listen_port = 0, std::vector<uint32_t> voter_ids = {});
    // Builds the link to the listener as peer `peer_id` and starts its writer.
    void start_link(uint32_t peer_id = 2);
    // Accepts the link's connection and reads its hello.
    std::unique_ptr<Connection> accept_link();
    bool wait_connected(uint64_t timeout_ms = 10'000);
    bool connected();
    void stop();

private:
    bool stopped_ = false;
};

LinkFrame numbered_frame(uint32_t n);
// The number inside a frame made by numbered_frame.
uint32_t frame_number(const ReceivedFrame& frame);

}  // namespace qv::test
