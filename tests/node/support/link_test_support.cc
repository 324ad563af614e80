/*
 * Connects one PeerLink of a bare test runtime to a listener the test owns, so that the test plays
 * the remote peer. open must come first: it builds the runtime and the listener whose port
 * start_link dials. start_link adds the link to the runtime's links and runs it on its own thread;
 * accept_link takes its connection and consumes the hello. stop closes the link, joins its thread
 * and releases the runtime. numbered_frame and frame_number carry a 4-byte counter in a consensus
 * frame.
 */
#include "tests/node/support/link_test_support.h"

#include <mutex>

#include "transport/hello_format.h"
#include "util/le.h"

namespace qv::test {

LinkHarness::LinkHarness() = default;

LinkHarness::~LinkHarness() { stop(); }

void LinkHarness::open(uint16_t listen_port, std::vector<uint32_t> voter_ids) {
    node = make_test_runtime(config, std::move(voter_ids));
    // Port 0 lets the kernel choose; local_port reads back the chosen one.
    listener = *platform::listen_socket(*platform::ip_address(host, listen_port), 16);
    port = *platform::local_port(listener);
}

void LinkHarness::start_link(uint32_t peer_id) {
    const NodeSettings& s = node->settings;
    link = std::make_shared<PeerLink>(*node, host, peer_id, port, NodeRole::DataVoter,
                                      LinkKnobs{s.drop_every_n, s.duplicate_every_n, s.write_chunk_bytes, s.reorder});
    node->links.push_back(link);
    // The thread holds its own shared_ptr copy of the link.
    link->thread = *platform::Thread::spawn([l = link] { peer_link_main(l); });
    link->started = true;
}

std::unique_ptr<Connection> LinkHarness::accept_link() {
    auto accepted = platform::accept_socket(listener);
    if (!accepted) return nullptr;
    auto connection = Connection::over_socket(*accepted);
    // Null when the accept fails or the hello cannot be read.
    if (!read_hello(connection->reader())) return nullptr;
    return connection;
}

bool LinkHarness::connected() {
    std::lock_guard lock(link->mutex);
    return link->connected;
}

bool LinkHarness::wait_connected(uint64_t timeout_ms) {
    return wait_until([&] { return connected(); }, timeout_ms);
}

void LinkHarness::stop() {
    // Runs once; an explicit stop followed by the destructor, or a harness never opened, does
    // nothing further.
    if (stopped_ || !node) return;
    stopped_ = true;
    if (link) {
        // The link is closed and its thread joined before the runtime it refers to is released.
        link_close(*link);
        link->thread.join();
    }
    if (listener.valid()) platform::close_socket(listener);
    release_test_runtime(std::move(node));
}

LinkFrame numbered_frame(uint32_t n) {
    uint8_t body[4];
    put_u32(body, n);
    return *encode_frame(FrameKind::consensus_message, {std::span<const uint8_t>(body, 4)});
}

uint32_t frame_number(const ReceivedFrame& frame) {
    // UINT32_MAX marks a payload that is not exactly 4 bytes.
    return frame.payload.size() == 4 ? get_u32(frame.payload.data()) : UINT32_MAX;
}

}  // namespace qv::test
