#include "node/membership/transport_rebuild.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "node/membership/departed_members.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/parked_messages.h"
#include "node/links/peer_links.h"
#include "node/transfer/transfer_receiver.h"
#include "platform/failpoint.h"

namespace qv {

namespace {

[[noreturn]] void swap_failed(Error error) {
    node_log(platform::LogLevel::error,
             {"in-process transport swap failed: ", error_name(error), "; restart to recover"});
    std::_Exit(1);
}

bool is_member(const TransportConfig& transport, uint32_t node_id) {
    for (const TransportMember& m : transport.members)
        if (m.node_id == node_id) return true;
    return false;
}

// Steps under the node mutex up to the swap; the old links, or none when
// nothing is to be done.
std::optional<std::vector<std::shared_ptr<PeerLink>>> swap_in_new_links(NodeRuntime& node) {
    if (node.shutting_down.load() || !transport_rebuild_needed(node)) return std::nullopt;
    auto built = build_transport_config(*node.engine, node.settings.members);
    if (!built) swap_failed(built.error());
    built->departed = departed_members(*node.engine);
    std::vector<std::shared_ptr<PeerLink>> links;
    try {
        create_peer_links(node, *built, links);
        node.transport_history.push_back(*built);
    } catch (const std::bad_alloc&) {
        swap_failed(Error::OutOfMemory);
    }
    platform::check_failpoint(platform::failpoint::kBeforeTransportSwap);
    std::swap(node.links, links);
    node.transport = std::move(*built);
    node.transport_config_id = node.transport.configuration_id;
    node.replacement_activated = {};
    // Messages parked under the old membership must not reach the new core.
    clear_parked_messages(node.parked);
    // A departed member's session is cut too: it comes back as a departed
    // member's, which takes only what such a member may send.
    for (const InboundConnection& record : node.inbound)
        if (record.peer && !is_member(node.transport, *record.peer)) platform::shutdown_socket(record.stream);
    return links;
}

}  // namespace

bool registry_matches_transport(const TransportConfig& transport, const Registry& registry) {
    const auto members = registry.member_list();
    if (members.size() != transport.members.size()) return false;
    for (size_t i = 0; i < members.size(); i++) {
        const TransportMember& t = transport.members[i];
        if (members[i].node_id != t.node_id || members[i].role != t.role) return false;
        auto split = split_member_endpoint(members[i].endpoint.view());
        if (!split || split->host != t.host || split->port != t.port) return false;
    }
    return true;
}

bool transport_rebuild_needed(const NodeRuntime& node) {
    const Engine& engine = *node.engine;
    return engine.registry && !registry_matches_transport(node.transport, *engine.registry);
}

void rebuild_transport(NodeRuntime& node) {
    std::optional<std::vector<std::shared_ptr<PeerLink>>> old;
    {
        std::lock_guard lock(node.mutex);
        old = swap_in_new_links(node);
    }
    if (!old) return;
    // Joining the old writers needs the node mutex free: they take it to
    // read the engine's identity while they connect.
    for (auto& link : *old) link_close(*link);
    for (auto& link : *old)
        if (link->started) link->thread.join();
    old->clear();
    platform::check_failpoint(platform::failpoint::kAfterTransportTeardown);

    std::lock_guard lock(node.mutex);
    if (node.shutting_down.load()) return;
    mark_install_active(node);
    for (auto& link : node.links) {
        if (link->started) continue;
        auto thread = platform::Thread::spawn([link] { peer_link_main(link); });
        if (!thread) swap_failed(thread.error());
        link->thread = std::move(*thread);
        link->started = true;
    }
    node_pump(node);
    platform::check_failpoint(platform::failpoint::kAfterTransportSwap);
    node_log(platform::LogLevel::info, {"node ", std::to_string(node.settings.node_id),
                                        ": transport rebuilt for configuration ",
                                        std::to_string(node.transport_config_id)});
}

}  // namespace qv
