/*
 * Helpers the node tests share: a deadline-bounded poll, a read-pool lease held open, loopback
 * port picking and test node settings. RunningNode runs node_runtime_main on its own thread and
 * stops it by raising the stop request in its configuration's outcome, then waiting for the node
 * to report done. make_test_runtime builds a bare runtime with an engine opened in place for tests
 * that drive it directly; release_test_runtime tears it down with node_deinit.
 */
#include "tests/node/support/runtime_test_support.h"

#include <poll.h>

#include "node/startup/node_runtime_main.h"
#include "node/runtime/node_stop.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "tests/transport/test_support.h"

namespace qv::test {

// Polls every 5 ms and checks once more at the deadline, so a condition that turns true during the
// last sleep still counts.
bool wait_until(const std::function<bool()>& done, uint64_t timeout_ms) {
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        if (done()) return true;
        if (platform::monotonic_ms() >= deadline) return done();
        platform::sleep_ms(5);
    }
}

void HeldRead::end() {
    // Hands the lease back with a false flag; does nothing when no lease is held.
    if (lease) pool->give_back(std::move(lease), false);
}

bool start_held_read(NodeRuntime& node, HeldRead& read) {
    read.pool = &node.engine->sql.read_pool;
    // The factory makes an empty PooledConnection if the pool needs a new one; a failed lease
    // returns false.
    auto leased = read.pool->lease([]() -> Result<std::unique_ptr<PooledConnection>> {
        return std::make_unique<PooledConnection>();
    });
    if (!leased) return false;
    read.lease = std::move(*leased);
    return true;
}

// The port is freed on return, so anything may bind it before the caller does, unlike with
// reserve_port.
uint16_t unused_loopback_port() {
    auto listener = platform::listen_socket(*platform::ip_address("127.0.0.1", 0), 1);
    uint16_t port = *platform::local_port(*listener);
    platform::close_socket(*listener);
    return port;
}

void set_test_node_settings(NodeSettings& s, uint32_t node_id, uint16_t port) {
    s.node_id = node_id;
    s.listen_host = "127.0.0.1";
    s.listen_port = port;
    // Each call makes a fresh temporary data directory.
    s.data_dir = make_temp_dir();
    s.insecure_test_tcp = true;
    s.failpoints_enabled = true;
    s.tick_ms = 10;
}

RunningNode::~RunningNode() {
    if (thread_.joinable()) stop();
}

void RunningNode::start() {
    thread_ = *platform::Thread::spawn([this] { node_runtime_main(config, &diagnostics_); });
}

bool RunningNode::stop(uint64_t timeout_ms) {
    // The thread is joined only when the node reported done; on a timeout it stays joinable, and
    // the destructor stops again.
    config.outcome.stop_requested.store(1);
    bool done = wait_done(timeout_ms);
    if (done) thread_.join();
    return done;
}

bool RunningNode::wait_done(uint64_t timeout_ms) {
    return wait_until([&] { return node_done(config.outcome); }, timeout_ms);
}

Result<platform::Socket> RunningNode::connect() const {
    const NodeSettings& s = config.settings;
    QV_ASSIGN_OR_RETURN(platform::SocketAddress address,
                        s.unix_socket_path.empty() ? platform::ip_address(s.listen_host, s.listen_port)
                                                   : platform::unix_address(s.unix_socket_path));
    // Dials the unix socket when a path is set, otherwise the TCP address, with a one-second
    // connect deadline.
    return platform::connect_socket(address, platform::monotonic_ns() + 1'000'000'000);
}

// True only when a connect succeeded while the node still runs; a node that ended stops the wait
// early and yields false.
bool RunningNode::wait_listening() {
    return wait_until([&] {
        auto s = connect();
        if (s) platform::close_socket(*s);
        return s.has_value() || node_done(config.outcome);
    }) && !node_done(config.outcome);
}

std::unique_ptr<NodeRuntime> make_test_runtime(NodeConfig& config, std::vector<uint32_t> voter_ids) {
    NodeSettings& s = config.settings;
    // Fills in a fresh data directory and node id 1 when unset; the ballot priority equals the
    // node id.
    if (s.data_dir.empty()) s.data_dir = make_temp_dir();
    if (s.node_id == 0) s.node_id = 1;
    auto node = std::make_unique<NodeRuntime>(config);
    EngineOptions o;
    o.directory = s.data_dir;
    o.node_id = s.node_id;
    o.ballot_priority = s.node_id;
    o.storage_ceiling = s.storage_ceiling_bytes;
    o.voter_ids = std::move(voter_ids);
    // The settings' own file layer when given, else the POSIX one.
    node->engine = std::move(*engine_open(s.fs != nullptr ? *s.fs : platform::posix_fs(), o));
    node->transport_config_id = node->engine->configuration_id;
    return node;
}

void release_test_runtime(std::unique_ptr<NodeRuntime> node) { node_deinit(*node); }

bool closed_by_peer(platform::Socket s, uint64_t timeout_ms) {
    // A running peer sends election traffic: skip what it sent before the
    // end of the stream.
    const uint64_t deadline = platform::monotonic_ms() + timeout_ms;
    for (;;) {
        const uint64_t now = platform::monotonic_ms();
        pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
        // A timeout or poll error means the peer did not close in time.
        if (poll(&p, 1, static_cast<int>(now < deadline ? deadline - now : 0)) <= 0) return false;
        uint8_t buffer[4096];
        auto got = platform::recv_some(s, {buffer, sizeof buffer});
        // A receive error or zero bytes counts as closed; any data read is discarded and the wait
        // continues with the remaining time.
        if (!got || *got == 0) return true;
    }
}

}  // namespace qv::test
