/*
 * Builds the node's outgoing peer links from a transport configuration, starts one writer thread
 * per link, joins them at stop, and queues the registry digest announcement on a link. Threads are
 * spawned under the node mutex; joining copies the list under it and waits outside, since writer
 * threads take the node mutex themselves.
 */
#include "node/links/peer_links.h"

#include <mutex>

#include "engine/store/registry_format.h"
#include "node/runtime/node_runtime.h"
#include "transport/frame_format.h"
#include "util/hash.h"
#include "util/le.h"

namespace qv {

void create_peer_links(NodeRuntime& node, const TransportConfig& transport,
                       std::vector<std::shared_ptr<PeerLink>>& links) {
    const NodeSettings& s = node.settings;
    // The same test knobs from the settings go to every link.
    const LinkKnobs knobs{s.drop_every_n, s.duplicate_every_n, s.write_chunk_bytes, s.reorder};
    const bool votes = role_capabilities(node.engine->role).votes;
    for (const TransportMember& m : transport.members) {
        if (m.node_id == s.node_id || m.role == NodeRole::Gateway) continue;
        if (!votes && m.role != NodeRole::DataVoter && m.role != NodeRole::Witness) continue;
        links.push_back(std::make_shared<PeerLink>(node, m.host, m.node_id, m.port, m.role, knobs));
    }
    // Only a voter of the configuration a departed member left answers its
    // learns.
    if (!votes) return;
    for (const TransportMember& m : transport.departed)
        links.push_back(std::make_shared<PeerLink>(node, m.host, m.node_id, m.port, m.role, knobs));
}

Status start_peer_link_threads(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    for (auto& link : node.links) {
        // `started` makes the call repeatable: links added later get a thread, existing ones are
        // not spawned twice.
        if (link->started) continue;
        QV_ASSIGN_OR_RETURN(link->thread, platform::Thread::spawn([link] { peer_link_main(link); }));
        link->started = true;
    }
    return ok();
}

void join_peer_link_threads(NodeRuntime& node) {
    std::vector<std::shared_ptr<PeerLink>> links;
    {
        std::lock_guard lock(node.mutex);
        links = node.links;
    }
    // Joined without the node mutex, so a writer blocked on it can still reach its exit.
    for (auto& link : links) link->thread.join();
}

void announce_registry_digest(NodeRuntime& node, PeerLink& link) {
    const Engine& engine = *node.engine;
    if (!engine.registry || engine.registry->history_count == 0) return;
    const Registry& registry = *engine.registry;
    const MembershipHistoryEntry& newest = registry.history_entry(registry.history_count - 1);
    const uint64_t id = registry.configuration_id;
    // Only when the newest history entry produced the registry's current configuration and named
    // this node as its new member.
    if (newest.resulting_configuration_id != id || newest.new_node_id != engine.node_id) return;
    // And only when engine and transport both serve that same configuration id.
    if (id != engine.configuration_id || id != node.transport_config_id) return;
    std::lock_guard lock(link.mutex);
    // Once per connection: a new connection resets announced_configuration to 0.
    if (link.announced_configuration == id) return;
    const std::vector<uint8_t> encoded = registry_encode(registry);
    std::array<uint8_t, 8> id_bytes{};
    put_u64(id_bytes.data(), id);
    // The frame carries the id as 8 bytes, then the SHA-256 of the whole encoded registry.
    const Digest digest = sha256({encoded});
    auto frame = encode_frame(FrameKind::registry_digest_announce, {id_bytes, digest});
    if (!frame) return;
    // Marked only when queued, so a refused frame is offered again on a later call.
    if (link_enqueue_locked(link, std::move(*frame))) link.announced_configuration = id;
}

}  // namespace qv
