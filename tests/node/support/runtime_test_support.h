// Shared pieces of the node runtime and link tests: a node run on a thread
// of its own, a runtime built around an opened engine for the parts tested
// without the whole start-up, and waiting on a condition with a deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/read_pool.h"
#include "node/config/node_config.h"
#include "node/runtime/node_runtime.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "tests/transport/test_support.h"

namespace qv::test {

// Polls `done` until it holds or `timeout_ms` passes; the result of the
// last poll.
bool wait_until(const std::function<bool()>& done, uint64_t timeout_ms = 10'000);

// A client's read as a node's pool sees it: a lease out until end(), at the
// latest until it goes, which must be before its node stops (the engine's
// close waits for every lease).
struct HeldRead {
    ReadPool* pool = nullptr;
    std::unique_ptr<PooledConnection> lease;
    HeldRead() = default;
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;
    ~HeldRead() { end(); }
    void end();
};
// Node mutex held: `read` takes a lease of the node's pool; false when the
// pool refuses it (reads held).
bool start_held_read(NodeRuntime& node, HeldRead& read);

// A loopback port nobody listened on a moment ago (bound at port 0, then
// released), for members that must be known before their node starts.
uint16_t unused_loopback_port();

// Settings of a node on 127.0.0.1 with the insecure test transport (which
// requires failpoints enabled) and a short tick, in a fresh directory.
void set_test_node_settings(NodeSettings& s, uint32_t node_id, uint16_t port);

// A node run by node_runtime_main on a thread of its own.
class RunningNode {
public:
    RunningNode() = default;
    ~RunningNode();
    NodeConfig config;
    void start();
    // Raises the host's stop request and waits for the node to end.
    bool stop(uint64_t timeout_ms = 10'000);
    bool wait_done(uint64_t timeout_ms = 10'000);
    NodeStartStatus status() const { return node_status(config.outcome); }
    std::string failure() const { return node_failure_message(config.outcome); }
    // The diagnostics and banner the node wrote (read once it is done).
    std::string diagnostics() const { return {diagnostics_.bytes.begin(), diagnostics_.bytes.end()}; }
    // A plain connection to the node's listener.
    Result<platform::Socket> connect() const;
    // Waits until the node accepts connections, or has ended.
    bool wait_listening();

private:
    MemorySink diagnostics_;
    platform::Thread thread_;
};

// A runtime with an engine opened alone in a fresh directory: enough for
// links, the outbox and inbound connections without the start-up.
// `voter_ids` empty: the node alone.
std::unique_ptr<NodeRuntime> make_test_runtime(NodeConfig& config, std::vector<uint32_t> voter_ids = {});
void release_test_runtime(std::unique_ptr<NodeRuntime> node);

// Whether the peer closed the socket (end of stream or an error), waiting at
// most `timeout_ms` for it.
bool closed_by_peer(platform::Socket s, uint64_t timeout_ms);

}  // namespace qv::test
