/*
 * Takes a node from validated settings to a running accept loop. It opens the engine, drops a
 * stale pending operation and builds the transport configuration, then loads revocations, opens
 * the TLS contexts and starts listening. Each failure in those steps releases what was opened and
 * reports a start refusal. After the banner it creates and starts the peer link threads and the
 * ticker, and any failure there goes through abandon_start. When the accept loop returns, it
 * closes the listener, stops the node, joins every thread, reports a recorded first error, and
 * deinitializes. node_runtime_main chooses gateway or node mode and publishes the resulting
 * status.
 */
#include "node/startup/node_runtime_main.h"

#include <memory>
#include <mutex>

#include "node/inbound/accept_loop.h"
#include "node/config/config_checks.h"
#include "node/config/config_diagnostics.h"
#include "node/gateway/gateway_relay.h"
#include "node/startup/node_banner.h"
#include "node/runtime/node_log.h"
#include "node/pump/node_pump.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "node/links/peer_links.h"
#include "node/membership/departed_members.h"
#include "node/membership/pending_operation_resume.h"
#include "node/links/revocation.h"
#include "node/pump/ticker.h"
#include "platform/fs.h"

namespace qv {

namespace {

constexpr int kListenBacklog = 128;

EngineOptions engine_options(const NodeSettings& s, const CheckedNodeConfig& checked) {
    EngineOptions o;
    // The database id is passed on only when the settings supply one.
    if (s.database_id) {
        o.database_id = *s.database_id;
        o.has_database_id = true;
    }
    o.directory = s.data_dir;
    o.voter_ids = checked.voter_ids;
    o.members = checked.registry_members;
    o.accept_delay_ms = s.log_flush_delay_ms;
    o.mmap_size = s.mmap_size;
    o.storage_ceiling = s.storage_ceiling_bytes;
    o.node_id = s.node_id;
    o.ballot_priority = s.node_id;
    o.role = checked.role;
    return o;
}

Status open_tls_contexts(NodeRuntime& node) {
    const NodeSettings& s = node.settings;
    // Without TLS, both contexts stay empty.
    if (!s.tls_enabled) return ok();
    TlsFiles files{s.tls_cert_path, s.tls_key_path, s.tls_ca_path};
    // A node that issues enrollment certificates must let certificate-less
    // enrolling nodes in; every member connection is checked for one later.
    auto server = s.enrollment_ca_key_path.empty() ? tls_server_context_mutual(files)
                                                   : tls_server_context_optional(files);
    // A server context failure returns before the client context is built.
    if (!server) return fail(server.error());
    node.server_tls.emplace(std::move(*server));
    QV_ASSIGN_OR_RETURN(TlsContext client, tls_client_context(files));
    node.client_tls.emplace(std::move(client));
    return ok();
}

Result<platform::SocketAddress> listen_address(const NodeSettings& s) {
    // A Unix socket path takes precedence over the host and port.
    if (!s.unix_socket_path.empty()) return platform::unix_address(s.unix_socket_path);
    return platform::ip_address(s.listen_host, s.listen_port);
}

// The address the node's own stop dial reaches: the bound port when the
// setting asked for any (port 0).
Status listen_on(NodeRuntime& node, const platform::SocketAddress& address) {
    QV_ASSIGN_OR_RETURN(node.listener, platform::listen_socket(address, kListenBacklog));
    node.listen_address = address;
    // Only a TCP listener has a port to read back.
    if (node.settings.unix_socket_path.empty()) {
        QV_ASSIGN_OR_RETURN(uint16_t port, platform::local_port(node.listener));
        QV_ASSIGN_OR_RETURN(node.listen_address, platform::ip_address(node.settings.listen_host, port));
    }
    return ok();
}

// Stops whatever threads are running and releases the runtime.
void abandon_start(NodeRuntime& node) {
    // Stop comes first, so the threads see shutdown; then the ticker, the link threads and the
    // inbound handlers are waited on, and deinit runs last, after all of them.
    node_stop(node);
    node.ticker.join();
    join_peer_link_threads(node);
    wait_inbound_drained(node);
    node_deinit(node);
}

NodeStartStatus run_node(NodeConfig& config, BufferedWriter& writer) {
    const NodeSettings& settings = config.settings;
    auto checked = validate_node_config(settings, writer);
    if (!checked) return checked.error();

    auto engine = engine_open(settings.fs != nullptr ? *settings.fs : platform::posix_fs(),
                              engine_options(settings, *checked));
    if (!engine) return report_start_refusal(writer, engine_open_refusal(engine.error()), settings);
    // The engine is still owned by `engine` here, so this failure and the transport failure close
    // it directly. Once the runtime holds it, failures go through node_deinit instead.
    if (Status dropped = drop_stale_pending_operation(**engine); !dropped) {
        engine_close(std::move(*engine));
        return report_start_refusal(writer, engine_open_refusal(dropped.error()), settings);
    }
    auto transport = build_transport_config(**engine, settings.members);
    if (!transport) {
        engine_close(std::move(*engine));
        return report_start_refusal(writer, transport_config_refusal(transport.error()), settings);
    }

    // departed_members is attached before the configuration is moved into the runtime and recorded
    // as the first entry of transport_history.
    transport->departed = departed_members(**engine);
    auto node = std::make_unique<NodeRuntime>(config);
    node->engine = std::move(*engine);
    node->transport = std::move(*transport);
    node->transport_config_id = node->transport.configuration_id;
    node->transport_history.push_back(node->transport);
    // Accepts leave before the leader's own journal sync.
    node->engine->flush = [n = node.get()] { return outbox_flush_callback(*n); };

    if (Status revocation = load_revocation_file(*node); !revocation) {
        node_deinit(*node);
        return report_start_refusal(writer, revocation_file_refusal(revocation.error()), settings);
    }
    if (Status tls = open_tls_contexts(*node); !tls) {
        node_deinit(*node);
        return report_start_refusal(writer, tls_identity_refusal(tls.error()), settings);
    }
    auto address = listen_address(settings);
    if (!address) {
        node_deinit(*node);
        return report_start_refusal(writer, listen_address_refusal(settings.listen_host), settings);
    }
    if (Status listening = listen_on(*node, *address); !listening) {
        node_deinit(*node);
        return report_start_refusal(writer, listen_refusal(listening.error()), settings);
    }
    // `started` carries the status through each remaining step, so the first failure skips the
    // rest. create_peer_links reports nothing and runs only when the banner printed.
    Status started = print_node_banner(*node, checked->role, writer);
    if (started) create_peer_links(*node, node->transport, node->links);
    if (started) started = start_peer_link_threads(*node);
    if (started) {
        auto ticker = platform::Thread::spawn([n = node.get()] { node_ticker_main(*n); });
        if (ticker)
            node->ticker = std::move(*ticker);
        else
            started = fail(ticker.error());
    }
    if (!started) {
        copy_error_name(settings, started.error());
        // abandon_start also runs after a partial start, for example when links started but the
        // ticker did not spawn.
        abandon_start(*node);
        return NodeStartStatus::Failed;
    }

    // The observer receives the runtime pointer before the accept loop and nullptr before deinit,
    // which brackets the time the pointer is valid.
    if (settings.runtime_observer) settings.runtime_observer(node.get());
    run_inbound_accept_loop(*node);

    node_log(platform::LogLevel::info, {"node ", std::to_string(settings.node_id), ": shutting down"});
    // The listener is closed first so no new connection is accepted during shutdown, and its
    // handle is then cleared.
    platform::close_socket(node->listener);
    node->listener = platform::Socket{};
    node_stop(*node);
    node->ticker.join();
    join_peer_link_threads(*node);
    wait_inbound_drained(*node);
    NodeStartStatus status = NodeStartStatus::Stopped;
    // A recorded first error is reported even when the status stays Stopped; only `failed` turns
    // the outcome into Failed.
    if (node->first_error != Error::None) report_start_refusal(writer, node_failed_refusal(node->first_error), settings);
    if (node->failed) status = NodeStartStatus::Failed;
    node_log(platform::LogLevel::info, {"node ", std::to_string(settings.node_id), ": stopped"});
    if (settings.runtime_observer) settings.runtime_observer(nullptr);
    node_deinit(*node);
    return status;
}

}  // namespace

void node_runtime_main(NodeConfig& config, ByteSink* diagnostics) {
    DiagnosticSink sink;
    // Without a caller's sink, the writer wraps a local DiagnosticSink.
    BufferedWriter writer(diagnostics != nullptr ? *diagnostics : sink, kDiagnosticBufferBytes);
    NodeStartStatus status = config.outcome.gateway_mode ? run_gateway(config, writer) : run_node(config, writer);
    publish_node_outcome(config.outcome, status);
}

}  // namespace qv
