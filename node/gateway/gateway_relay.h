// The gateway relay: a gateway member accepts client connections and relays
// each, byte for byte, to one of the storage members, taken round robin.
// Every open client and backend socket is registered, so the gateway can
// limit its clients and cut every relay when it stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "node/config/node_config.h"
#include "platform/socket.h"
#include "transport/buffered_io.h"

namespace qv {

inline constexpr size_t kRelayChunkBytes = 16 * 1024;
inline constexpr uint64_t kBackendDialMs = 1'000;

// Entries are keyed by an id that is never reused, and an entry's socket is
// closed in the same step, under the mutex, that removes it: a descriptor
// number is never free while its entry lives, so the stop's shutdown can
// never reach a descriptor that another thread reopened.
struct RelayRegistry {
    struct Entry {
        uint64_t id;
        platform::Socket socket;
        bool counted;  // a client connection
    };
    std::mutex mutex;
    std::condition_variable removed;  // signalled at every removal
    std::vector<Entry> entries;
    uint64_t counted = 0;
    uint64_t next_id = 1;
    bool stop = false;  // set once; refuses every later registration
};

// The entry's id; none when the registry is stopping, or when a counted
// registration finds `limit` clients already.
std::optional<uint64_t> relay_register(RelayRegistry& registry, platform::Socket socket, uint64_t limit,
                                       bool counted);
// Removes the entry and closes its socket. After this returns for the last
// entry the caller touches nothing of the gateway: the registry and the host's
// record may be gone.
void relay_unregister(RelayRegistry& registry, uint64_t id);
bool relay_stopping(RelayRegistry& registry);
// Refuses later registrations, shuts every registered socket down in both
// directions and waits until every entry is removed.
void relay_stop_and_drain(RelayRegistry& registry);

// What one client's relay thread gets, and frees.
struct RelayContext {
    RelayRegistry* registry = nullptr;
    platform::Socket client;
    uint64_t client_id = 0;
    std::span<const GatewayBackend> backends;
    size_t start_index = 0;
};

void relay_client_main(RelayContext* context);
// Copies client to backend until either side ends, then shuts both down.
void relay_copy_upstream(platform::Socket client, platform::Socket backend);

// Accepts until the host's stop byte is set, then drains the relays. Failed
// on an accept error (its name goes to the host), else Stopped.
NodeStartStatus run_gateway_accept_loop(NodeConfig& config, platform::Socket listener, RelayRegistry& registry);

// The gateway's whole run inside node_runtime_main: its checks, listen, the
// accept loop and the drain.
NodeStartStatus run_gateway(NodeConfig& config, BufferedWriter& writer);

}  // namespace qv
