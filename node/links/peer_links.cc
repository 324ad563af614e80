#include "node/links/peer_links.h"

#include <mutex>

#include "node/runtime/node_runtime.h"

namespace qv {

void create_peer_links(NodeRuntime& node, const TransportConfig& transport,
                       std::vector<std::shared_ptr<PeerLink>>& links) {
    const NodeSettings& s = node.settings;
    const LinkKnobs knobs{s.drop_every_n, s.duplicate_every_n, s.write_chunk_bytes, s.reorder};
    const bool votes = role_capabilities(node.engine->role).votes;
    for (const TransportMember& m : transport.members) {
        if (m.node_id == s.node_id || m.role == NodeRole::Gateway) continue;
        if (!votes && m.role != NodeRole::DataVoter && m.role != NodeRole::Witness) continue;
        links.push_back(std::make_shared<PeerLink>(node, m.host, m.node_id, m.port, m.role, knobs));
    }
}

Status start_peer_link_threads(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    for (auto& link : node.links) {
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
    for (auto& link : links) link->thread.join();
}

}  // namespace qv
