/*
 * Builds the startup banner as a single string (node id, role, data directory, listen address,
 * transport mode, member count and configuration id), then writes and flushes it through the given
 * writer.
 */
#include "node/startup/node_banner.h"

#include <string>

#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"

namespace qv {

namespace {

std::string_view transport_mode(const NodeSettings& s) {
    // The checks run in order: a Unix socket path wins over TLS, and TLS wins over the development
    // PSK. PSK is appended to mTLS only when a transport secret is set.
    if (!s.unix_socket_path.empty()) return "owner-only Unix socket";
    if (s.tls_enabled) return s.transport_secret.empty() ? "mTLS 1.3" : "mTLS 1.3 + PSK";
    if (s.dev_psk) return "development PSK (loopback only)";
    return "INSECURE TEST TCP";
}

}  // namespace

Status print_node_banner(const NodeRuntime& node, NodeRole role, BufferedWriter& writer) {
    const NodeSettings& s = node.settings;
    std::string text = "\nqavel node " + std::to_string(s.node_id) + "\n  state       starting; waiting for a leader\n" +
                       "  role        " + std::string(node_role_name(role)) + "\n  data        " + s.data_dir + "\n";
    if (!s.unix_socket_path.empty())
        text += "  listen      unix:" + s.unix_socket_path + "\n";
    else
        text += "  listen      " + s.listen_host + ":" + std::to_string(s.listen_port) + "\n";
    text += "  transport   ";
    text += transport_mode(s);
    // An empty members list is shown as one member, the node alone.
    text += "\n  cluster     " + std::to_string(s.members.empty() ? 1 : s.members.size()) +
            " member(s), configuration " + std::to_string(node.engine->configuration_id);
    text += "\n  durability  os sync\n\n";
    // A failed write returns before any flush.
    QV_TRY(writer.write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    return writer.flush();
}

}  // namespace qv
