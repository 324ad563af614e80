/*
 * node_ticker_main sleeps one tick length, runs run_tick, and repeats until run_tick returns
 * false, then calls wake_own_listener. A tick turns an external stop request into shutdown and,
 * under the node mutex, shuts down connections past their handshake or idle deadline. Every 40
 * ticks it also reloads the revocation file and cuts revoked peers.
 */
#include "node/ticker.h"

#include <algorithm>

#include <mutex>

#include "node/node_runtime.h"
#include "node/node_log.h"
#include "node/node_stop.h"
#include "node/revocation.h"
#include "platform/clock.h"

namespace qv {

void sweep_connection_deadlines(NodeRuntime& node) {
    const uint64_t now = node.tick_clock();
    for (const InboundConnection& record : node.inbound) {
        // A deadline of 0 means none is set. While the handshake deadline is set it alone counts;
        // the idle deadline applies only once it is 0. Example: handshake 0 and idle 500 at tick
        // 500 shuts the socket.
        const bool handshake_over = record.handshake_deadline != 0 && record.handshake_deadline <= now;
        const bool idle = record.handshake_deadline == 0 && record.idle_deadline != 0 && record.idle_deadline <= now;
        if (handshake_over || idle) platform::shutdown_socket(record.stream);
    }
}

namespace {

constexpr uint64_t kRevocationReloadTicks = 40;

// One tick; false when the ticker ends.
bool run_tick(NodeRuntime& node) {
    // Shutdown is checked again after taking the mutex, since it may be set while waiting for the
    // lock.
    if (node.shutting_down.load()) return false;
    if (node.settings.stop_request != nullptr && node.settings.stop_request->load() == 1)
        begin_node_shutdown(node, false);
    std::lock_guard lock(node.mutex);
    if (node.shutting_down.load()) return false;
    // A stop after failure becomes a full shutdown at the next tick, which also ends the ticker.
    if (node.stop_after_failure) {
        node.shutting_down.store(true);
        return false;
    }
    node.tick++;
    sweep_connection_deadlines(node);
    // A failed node keeps ticking and sweeping deadlines but skips revocation reloads.
    if (node.failed) return true;
    if (!node.settings.revocation_path.empty() && node.tick % kRevocationReloadTicks == 0) {
        // A failed reload is only logged, and cut_revoked_peers still runs against the state that
        // was kept.
        if (Status loaded = load_revocation_file(node); !loaded)
            node_log(platform::LogLevel::warning,
                     {"revocation reload retained prior state: ", error_name(loaded.error())});
        cut_revoked_peers(node);
    }
    return true;
}

}  // namespace

void node_ticker_main(NodeRuntime& node) {
    for (;;) {
        // A zero tick length would spin; the settings checks do not refuse it.
        platform::sleep_ms(std::max<uint64_t>(node.settings.tick_ms, 1));
        if (!run_tick(node)) break;
    }
    wake_own_listener(node);
}

}  // namespace qv
