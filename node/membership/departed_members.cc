/*
 * Finds the voter removed by the replacement that produced the decided registry. It reads the
 * registry blob of the configuration that replacement started from and picks that member out of
 * it. The member is skipped when a current member now holds its endpoint.
 */
#include "node/membership/departed_members.h"

#include "engine/engine.h"
#include "engine/store/registry_format.h"
#include "engine/store/registry_install.h"

namespace qv {

std::vector<TransportMember> departed_members(const Engine& engine) {
    std::vector<TransportMember> departed;
    // No registry, or no replacement in its history, means nobody departed.
    if (!engine.registry || engine.registry->history_count == 0) return departed;
    const Registry& registry = *engine.registry;
    const MembershipHistoryEntry& newest = registry.history_entry(registry.history_count - 1);
    // Only the entry that produced the decided configuration counts. A node that is itself the
    // removed voter gets an empty list.
    if (newest.resulting_configuration_id != registry.configuration_id || newest.old_node_id == engine.node_id)
        return departed;
    // The entry's expected configuration names the registry the replacement left, e.g. an entry
    // from 4 to 5 reads configuration 4's file.
    auto blob = read_registry_blob_file(engine.data_dir.fs(), engine.data_dir.root(),
                                        newest.expected_configuration_id);
    // A missing or undecodable file gives an empty list, not an error.
    if (!blob) return departed;
    auto left = decode_registry_blob(*blob);
    if (!left) return departed;
    // The new member may have taken over the departed one's endpoint: a
    // link there would reach it, as a second link of this node's.
    auto taken = [&](const RegistryMember& m) {
        for (const RegistryMember& current : registry.member_list())
            if (current.endpoint == m.endpoint) return true;
        return false;
    };
    for (const RegistryMember& m : left->member_list()) {
        if (m.node_id != newest.old_node_id || taken(m)) continue;
        auto member = split_member_endpoint(m.endpoint.view());
        if (!member) break;
        member->node_id = m.node_id;
        member->role = m.role;
        departed.push_back(std::move(*member));
    }
    return departed;
}

}  // namespace qv
