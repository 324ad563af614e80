// Members on loopback for the hosted-member tests.
#pragma once

#include <string>
#include <vector>

#include "client/hosted/qavelbase_cluster.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/transport/test_support.h"

namespace qv::test {

// A loopback port nobody listens on right now.
inline uint16_t free_port() {
    // Binding port 0 lets the OS pick an unused port; reading it back and closing the socket
    // leaves that number for the caller.
    auto address = platform::ip_address("127.0.0.1", 0);
    auto socket = platform::listen_socket(*address, 1);
    uint16_t port = *platform::local_port(*socket);
    platform::close_socket(*socket);
    return port;
}

inline std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Options over `members`, which must outlive them; no secret, no TLS.
struct MemberOptions {
    std::string directory;
    std::vector<std::string> addresses;
    std::vector<CClusterMember> members;
    CClusterOptions options{};

    MemberOptions(std::string dir, uint32_t node_id, const std::vector<std::pair<std::string, int32_t>>& list)
        : directory(std::move(dir)) {
        // Every address is copied in before any c_str() is taken, so the vector no longer grows
        // and the pointers stored in members stay valid.
        for (const auto& [address, role] : list) addresses.push_back(address);
        // Member ids are 1-based list positions, so the third entry gets id 3.
        for (size_t i = 0; i < list.size(); i++)
            members.push_back(CClusterMember{uint32_t(i + 1), addresses[i].c_str(), list[i].second});
        // size carries this struct's own byte size into the options.
        options.size = sizeof(CClusterOptions);
        options.directory = directory.c_str();
        options.node_id = node_id;
        options.members = members.data();
        options.member_count = members.size();
        options.startup_timeout_ms = 5'000;
    }
};

}  // namespace qv::test
