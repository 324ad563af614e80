/*
 * Turns either the engine's decided registry or the configured members into the member list the
 * transport serves, with the configuration's identifier. Registry endpoints arrive as single
 * "host:port" texts and are split here. A bad endpoint fails the whole build.
 */
#include "node/config/transport_config.h"

#include <charconv>

#include "engine/engine.h"

namespace qv {

Result<TransportMember> split_member_endpoint(std::string_view endpoint) {
    // Splitting at the last colon lets an IPv6 literal pass: "::1:7000" gives host "::1" and port
    // 7000.
    size_t colon = endpoint.rfind(':');
    // A colon at the start leaves an empty host, and a colon at the end leaves an empty port; both
    // are refused.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == endpoint.size())
        return fail(Error::InvalidEndpoint);
    std::string_view port_text = endpoint.substr(colon + 1);
    uint16_t port = 0;
    // from_chars into uint16_t rejects a sign and values above 65535, such as "h:70000". The end
    // check rejects trailing text, such as "h:80x".
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size()) return fail(Error::InvalidEndpoint);
    TransportMember member;
    member.host = std::string(endpoint.substr(0, colon));
    member.port = port;
    return member;
}

Result<TransportConfig> build_transport_config(const Engine& engine, std::span<const NodeMember> configured) {
    TransportConfig config;
    // Once the engine holds a registry, the configured members are ignored entirely.
    if (engine.registry) {
        const Registry& registry = *engine.registry;
        config.configuration_id = registry.configuration_id;
        for (uint32_t i = 0; i < registry.member_count; i++) {
            const RegistryMember& m = registry.members[i];
            // The first bad endpoint returns its error, and no partial configuration is returned.
            QV_ASSIGN_OR_RETURN(TransportMember member, split_member_endpoint(m.endpoint.view()));
            member.node_id = m.node_id;
            member.role = m.role;
            config.members.push_back(std::move(member));
        }
        return config;
    }
    // Both paths leave departed empty.
    config.configuration_id = engine.configuration_id;
    for (const NodeMember& m : configured)
        config.members.push_back(TransportMember{m.host, m.node_id, m.port, m.role});
    return config;
}

}  // namespace qv
