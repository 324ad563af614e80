/*
 * Runs a TCP gateway that relays each accepted client to one of the configured backends. The
 * accept loop registers each client as a counted entry up to the connection limit and hands a heap
 * RelayContext to a detached thread. That thread tries the backends round-robin from its start
 * index and relays both directions, one copier on a second thread. The registry, guarded by its
 * mutex and signalled through its condition variable, holds every live socket: stopping shuts them
 * all down and waits until each relay thread has unregistered its own, after which the registry
 * and backend list may be freed.
 */
#include "node/gateway/gateway_relay.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include "node/config/config_checks.h"
#include "node/config/config_diagnostics.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace qv {
namespace {

constexpr int kGatewayBacklog = 128;

// Copies from one socket to the other until a read or write fails or the
// source ends its stream; then both are shut down, which ends the other
// direction's copier too.
void copy_stream(platform::Socket from, platform::Socket to) {
    std::array<uint8_t, kRelayChunkBytes> buffer;
    while (true) {
        // A zero-byte receive is the peer's end of stream; both it and an error stop the copy.
        auto n = platform::recv_some(from, buffer);
        if (!n || *n == 0) break;
        if (!platform::send_all(to, std::span<const uint8_t>(buffer.data(), *n))) break;
    }
    // Shutting down rather than closing keeps the sockets valid for the other copier and for the
    // registry, which closes them on unregister.
    platform::shutdown_socket(from);
    platform::shutdown_socket(to);
}

// Relays through one connected backend, which is registered first so that
// the stop can cut it.
void relay_through(RelayRegistry& registry, platform::Socket client, platform::Socket backend) {
    // Uncounted with limit 0, so backends never use up the connection limit and only a stop
    // refuses them.
    auto backend_id = relay_register(registry, backend, 0, false);
    if (!backend_id) {
        // Not registered, so it is closed here; the client stays registered and relay_client_main
        // releases it.
        platform::close_socket(backend);
        return;
    }
    auto reverse = platform::Thread::spawn([client, backend] { relay_copy_upstream(client, backend); });
    if (!reverse) {
        // Unregistering closes the backend socket.
        relay_unregister(registry, *backend_id);
        return;
    }
    copy_stream(backend, client);
    // Joined before unregister, so the backend socket is not closed while the reverse copier still
    // uses it.
    reverse->join();
    relay_unregister(registry, *backend_id);
}

bool stop_requested(const NodeConfig& config) { return config.outcome.stop_requested.load() != 0; }

}  // namespace

std::optional<uint64_t> relay_register(RelayRegistry& registry, platform::Socket socket, uint64_t limit,
                                       bool counted) {
    std::lock_guard lock(registry.mutex);
    // Counted clients are refused at the limit: with a limit of 2 and 2 counted, a third gets
    // nullopt.
    if (registry.stop || (counted && registry.counted >= limit)) return std::nullopt;
    const uint64_t id = registry.next_id++;
    registry.entries.push_back({id, socket, counted});
    if (counted) registry.counted++;
    return id;
}

void relay_unregister(RelayRegistry& registry, uint64_t id) {
    std::lock_guard lock(registry.mutex);
    auto it = std::find_if(registry.entries.begin(), registry.entries.end(),
                           [id](const RelayRegistry::Entry& e) { return e.id == id; });
    // An id already removed is ignored.
    if (it == registry.entries.end()) return;
    platform::close_socket(it->socket);
    if (it->counted) registry.counted--;
    *it = registry.entries.back();
    registry.entries.pop_back();
    // Signalled under the mutex: once it is released the drain may free the
    // registry.
    registry.removed.notify_all();
}

bool relay_stopping(RelayRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return registry.stop;
}

void relay_stop_and_drain(RelayRegistry& registry) {
    std::unique_lock lock(registry.mutex);
    registry.stop = true;
    // Shutdown wakes blocked reads and writes; each relay thread then unregisters its own sockets,
    // which empties the list.
    for (const RelayRegistry::Entry& e : registry.entries) platform::shutdown_socket(e.socket);
    // With stop set, relay_register adds nothing more while this waits.
    registry.removed.wait(lock, [&] { return registry.entries.empty(); });
}

void relay_copy_upstream(platform::Socket client, platform::Socket backend) { copy_stream(client, backend); }

void relay_client_main(RelayContext* context) {
    // Owns the context from here, so every path frees it.
    std::unique_ptr<RelayContext> owned(context);
    RelayRegistry& registry = *context->registry;
    // Copied out because the context is freed before the final unregister.
    const platform::Socket client = context->client;
    const uint64_t client_id = context->client_id;
    const size_t count = context->backends.size();
    // Each backend is tried once, in turn from start_index: with 3 backends and start 2 the order
    // is 2, 0, 1.
    for (size_t i = 0; i < count && !relay_stopping(registry); i++) {
        const GatewayBackend& backend = context->backends[(context->start_index + i) % count];
        auto address = platform::ip_address(backend.host, backend.port);
        if (!address) continue;
        // The dial deadline is kBackendDialMs from now, in monotonic nanoseconds.
        auto socket = platform::connect_socket(*address, platform::monotonic_ns() + kBackendDialMs * 1'000'000);
        if (!socket) continue;
        relay_through(registry, client, *socket);
        // The first backend that connects ends the search, however the relay through it goes.
        break;
    }
    // Everything of this relay is released before its last unregister: after
    // it the gateway may free the registry and the backend list.
    owned.reset();
    relay_unregister(registry, client_id);
}

NodeStartStatus run_gateway_accept_loop(NodeConfig& config, platform::Socket listener, RelayRegistry& registry) {
    const GatewaySettings& gateway = config.gateway;
    NodeStartStatus status = NodeStartStatus::Stopped;
    size_t counter = 0;
    while (!stop_requested(config)) {
        auto accepted = platform::accept_socket(listener);
        if (!accepted) {
            // An aborted connection is skipped; any other accept error stops the gateway as
            // Failed.
            if (accepted.error() == Error::ConnectionAborted) continue;
            copy_error_name(config.settings, accepted.error());
            status = NodeStartStatus::Failed;
            break;
        }
        // A stop may come while accept was blocked; the new client is then closed, not relayed.
        if (stop_requested(config)) {
            platform::close_socket(*accepted);
            break;
        }
        std::unique_ptr<RelayContext> context(new (std::nothrow) RelayContext);
        if (!context) {
            platform::close_socket(*accepted);
            continue;
        }
        // Registered before the thread starts, so a drain also waits for it; at the limit the
        // client is closed.
        auto id = relay_register(registry, *accepted, gateway.connection_limit, true);
        if (!id) {
            platform::close_socket(*accepted);
            continue;
        }
        context->registry = &registry;
        context->client = *accepted;
        context->client_id = *id;
        context->backends = gateway.backends;
        context->start_index = counter;
        // Advances only for clients that were registered, so successive relayed clients start at
        // successive backends: with 3 backends, 0, 1, 2, 0.
        counter = (counter + 1) % gateway.backends.size();
        RelayContext* handed = context.get();
        auto thread = platform::Thread::spawn([handed] { relay_client_main(handed); });
        if (!thread) {
            // The context is freed first; the unregister then closes the client socket.
            context.reset();
            relay_unregister(registry, *id);
            continue;
        }
        // The spawned thread now owns the context.
        context.release();
        thread->detach();
    }
    platform::close_socket(listener);
    // The listener is closed first, then every relay is waited for.
    relay_stop_and_drain(registry);
    return status;
}

NodeStartStatus run_gateway(NodeConfig& config, BufferedWriter& writer) {
    const GatewaySettings& gateway = config.gateway;
    // The settings are checked before anything is opened.
    if (auto refusal = check_gateway_config(gateway.backends.size(), gateway.connection_limit, gateway.listen_host,
                                            gateway.listen_port))
        return report_start_refusal(writer, *refusal, config.settings);
    auto address = platform::ip_address(gateway.listen_host, gateway.listen_port);
    auto listener = address ? platform::listen_socket(*address, kGatewayBacklog)
                            : Result<platform::Socket>(fail(address.error()));
    if (!listener) {
        copy_error_name(config.settings, listener.error());
        return report_start_refusal(writer, gateway_listen_refusal(listener.error()), config.settings);
    }
    // The registry lives on this frame, and the drain at the end of the accept loop keeps this
    // call from returning while any relay still holds it.
    RelayRegistry registry;
    return run_gateway_accept_loop(config, *listener, registry);
}

}  // namespace qv
