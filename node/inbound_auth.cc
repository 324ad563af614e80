/*
 * Keeps the runtime's record of each inbound connection current once its peer is identified and as
 * frames arrive. Records are found by socket descriptor under the node mutex. Binding clears the
 * handshake deadline and starts the idle deadline. For a member, it also holds the peer's
 * connections to the per-peer limit by shutting one down. Reading a frame pushes the idle deadline
 * forward.
 */
#include "node/inbound_auth.h"

#include <mutex>

#include "node/node_log.h"
#include "node/node_runtime.h"

namespace qv {

namespace {

// This is a linear scan, and it returns nullptr once the record has been removed.
InboundConnection* find_record(NodeRuntime& node, platform::Socket stream) {
    for (InboundConnection& record : node.inbound)
        if (record.stream.fd == stream.fd) return &record;
    return nullptr;
}

// 0 means there is no deadline; with tick 1000 and a 30000 ms timeout, the deadline is 31000.
uint64_t idle_deadline(const NodeRuntime& node) {
    if (node.settings.idle_timeout_ms == 0) return 0;
    return node.tick_clock() + node.settings.idle_timeout_ms;
}

}  // namespace

void bind_connection_peer(NodeRuntime& node, platform::Socket stream, ConnectionIdentity identity) {
    std::lock_guard lock(node.mutex);
    if (identity.peer_node) {
        uint64_t count = 0;
        InboundConnection* oldest = nullptr;
        for (InboundConnection& record : node.inbound) {
            // The connection being bound and records already evicted are not counted, and the
            // first matching record in vector order becomes `oldest`.
            if (record.peer != identity.node_id || record.evicted || record.stream.fd == stream.fd) continue;
            if (oldest == nullptr) oldest = &record;
            count++;
        }
        if (node.settings.per_peer_connections != 0 && count >= node.settings.per_peer_connections) {
            node_log(platform::LogLevel::info,
                     {"node ", std::to_string(node.settings.node_id), ": evicting oldest connection of peer ",
                      std::to_string(identity.node_id), " (", std::to_string(count), " at limit)"});
            oldest->evicted = true;
            // The socket is only shut down, not closed: its own connection thread still holds the
            // descriptor and closes it.
            platform::shutdown_socket(oldest->stream);
        }
    }
    InboundConnection* record = find_record(node, stream);
    if (record == nullptr) return;
    record->handshake_deadline = 0;
    record->idle_deadline = idle_deadline(node);
    if (identity.peer_node) record->peer = identity.node_id;
}

void touch_connection(NodeRuntime& node, platform::Socket stream) {
    // This is checked before the lock, so no mutex is taken when idle timeouts are off.
    if (node.settings.idle_timeout_ms == 0) return;
    std::lock_guard lock(node.mutex);
    if (InboundConnection* record = find_record(node, stream)) record->idle_deadline = idle_deadline(node);
}

Result<ReceivedFrame> read_peer_frame(NodeRuntime& node, Connection& connection) {
    QV_ASSIGN_OR_RETURN(ReceivedFrame frame, read_connection_frame(connection));
    // The deadline is touched only after a whole frame is read, because a failed read returns
    // before this line.
    touch_connection(node, connection.socket());
    return frame;
}

}  // namespace qv
