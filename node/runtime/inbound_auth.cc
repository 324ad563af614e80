#include "node/runtime/inbound_auth.h"

#include <mutex>

#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

InboundConnection* find_record(NodeRuntime& node, platform::Socket stream) {
    for (InboundConnection& record : node.inbound)
        if (record.stream.fd == stream.fd) return &record;
    return nullptr;
}

// A departed member's link counts as a member's: it keeps to the per-peer
// limit and ends with the transport that took it.
bool is_member(const NodeRuntime& node, uint32_t node_id) {
    if (node_id == node.settings.node_id) return false;
    for (const auto* list : {&node.transport.members, &node.transport.departed})
        for (const TransportMember& m : *list)
            if (m.node_id == node_id) return true;
    return false;
}

// Identified connections that are not member links: clients and enrolling
// nodes.
uint64_t identified_clients(const NodeRuntime& node) {
    uint64_t count = 0;
    for (const InboundConnection& record : node.inbound)
        if (record.identified && !record.peer && !record.evicted) count++;
    return count;
}

uint64_t idle_deadline(const NodeRuntime& node) {
    if (node.settings.idle_timeout_ms == 0) return 0;
    return node.tick_clock() + node.settings.idle_timeout_ms;
}

}  // namespace

uint64_t inbound_connection_limit(const NodeRuntime& node) {
    if (node.settings.max_inbound_connections != 0) return node.settings.max_inbound_connections;
    return 4 * node.transport.members.size() + 16;
}

bool bind_connection_peer(NodeRuntime& node, platform::Socket stream, ConnectionIdentity identity) {
    std::lock_guard lock(node.mutex);
    InboundConnection* record = find_record(node, stream);
    // A connection the accept loop did not register (served directly) has
    // no place in the limit to take.
    if (record == nullptr) return true;
    // A member's link is kept past the limit (its per-peer limit holds it
    // in check), so clients can never starve the members of each other.
    const bool member = identity.peer_node && is_member(node, identity.node_id);
    if (!member && identified_clients(node) >= inbound_connection_limit(node)) return false;
    if (member) {
        uint64_t count = 0;
        InboundConnection* oldest = nullptr;
        for (InboundConnection& other : node.inbound) {
            if (other.peer != identity.node_id || other.evicted || other.stream.fd == stream.fd) continue;
            if (oldest == nullptr || other.admitted < oldest->admitted) oldest = &other;
            count++;
        }
        if (node.settings.per_peer_connections != 0 && count >= node.settings.per_peer_connections) {
            node_log(platform::LogLevel::info,
                     {"node ", std::to_string(node.settings.node_id), ": evicting oldest connection of peer ",
                      std::to_string(identity.node_id), " (", std::to_string(count), " at limit)"});
            oldest->evicted = true;
            platform::shutdown_socket(oldest->stream);
        }
    }
    record->identified = true;
    record->handshake_deadline = 0;
    record->idle_deadline = idle_deadline(node);
    if (member) record->peer = identity.node_id;
    return true;
}

void touch_connection(NodeRuntime& node, platform::Socket stream) {
    if (node.settings.idle_timeout_ms == 0) return;
    std::lock_guard lock(node.mutex);
    if (InboundConnection* record = find_record(node, stream)) record->idle_deadline = idle_deadline(node);
}

Result<ReceivedFrame> read_peer_frame(NodeRuntime& node, Connection& connection, const FrameProgress& progress) {
    QV_ASSIGN_OR_RETURN(ReceivedFrame frame, read_connection_frame(connection, progress));
    touch_connection(node, connection.socket());
    return frame;
}

}  // namespace qv
