// The writer thread of a peer link: dial, TLS and the server's name, the
// hello, the shared-secret handshake, then drain the queue until the
// connection ends; pause and dial again until the link closes.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "engine/store/payload_store.h"
#include "node/links/catch_up.h"
#include "node/links/outbox.h"
#include "node/config/config_checks.h"
#include "node/runtime/node_log.h"
#include "node/links/peer_links.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "platform/clock.h"
#include "transport/cert_names.h"
#include "transport/connect_watchdog.h"
#include "transport/connection.h"
#include "transport/hello_format.h"
#include "transport/psk_handshake.h"

namespace qv {

namespace {

constexpr uint64_t kRetryPauseMs = 200;
constexpr uint64_t kReconnectPauseMs = 100;
constexpr uint64_t kConnectTimeoutMs = 1000;
// TLS, the hello and the handshake must finish within this time, so a peer
// that stalls them cannot hold the writer for ever.
constexpr uint64_t kHandshakeTimeoutMs = 5000;
// A connection that dies within this time, or fails its hello or handshake,
// was probably refused by the server (a revoked or misnamed client): pause
// longer than after an ordinary end, yet less than an election timeout at
// the usual tick, so a leader whose links were all reset at once has them
// back before it steps down for want of a quorum.
constexpr uint64_t kYoungConnectionMs = 1000;
constexpr uint64_t kYoungConnectionPauseMs = 200;
// How often an idle writer looks at its socket for the server's hang-up.
constexpr auto kIdleWatchInterval = std::chrono::milliseconds(50);

bool link_ending(PeerLink& link) { return link.closing || link.node.shutting_down.load(); }

// Sleeps, but returns early when the link closes.
void link_pause(PeerLink& link, uint64_t ms) {
    std::unique_lock lock(link.mutex);
    link.cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return link_ending(link); });
}

bool peer_revoked(PeerLink& link) {
    std::lock_guard lock(link.node.mutex);
    return link.node.revoked(link.peer_id);
}

// The socket is forgotten under the link mutex before it is closed, so
// link_wake never shuts down a descriptor number that was reused.
void drop_connection(PeerLink& link, std::unique_ptr<Connection> connection) {
    platform::shutdown_socket(connection->socket());
    {
        std::lock_guard lock(link.mutex);
        link.has_stream = false;
        link.connected = false;
        link.cond.notify_all();
    }
    connection.reset();
}

// Writes one queued frame in the connection's form. A frame the shared-secret
// form cannot re-seal ends the connection.
Status write_link_frame(PeerLink& link, Connection& connection, const LinkFrame& frame) {
    const FrameProgress progress = [&link] { link.frame_pieces_sent.fetch_add(1); };
    if (connection.authenticated()) {
        QV_ASSIGN_OR_RETURN(FrameView view, view_whole_frame(frame));
        return write_auth_frame(connection.auth(), connection.writer(), view.kind, view.payload, progress);
    }
    const uint32_t chunk = link.knobs.write_chunk_bytes;
    if (chunk == 0) {
        for (size_t at = 0; at < frame.size(); at += kFrameWritePiece) {
            const size_t n = std::min(kFrameWritePiece, frame.size() - at);
            QV_TRY(connection.writer().write(std::span<const uint8_t>(frame.data() + at, n)));
            if (at + n < frame.size()) progress();
        }
        return ok();
    }
    for (size_t at = 0; at < frame.size(); at += chunk) {
        std::span<const uint8_t> piece(frame.data() + at, std::min<size_t>(chunk, frame.size() - at));
        QV_TRY(connection.writer().write(piece));
        QV_TRY(connection.writer().flush());
    }
    return ok();
}

// TLS with the server's name pinned, the hello and the shared-secret
// handshake. `pause_ms` is how long to wait before the next dial after a
// failure: a server that refuses us after the TLS handshake (TLS 1.3 lets
// the client finish first) fails the hello or the handshake at once, and
// must not be redialled in a tight loop.
Status authenticate(PeerLink& link, Connection& connection, uint64_t& pause_ms) {
    NodeRuntime& node = link.node;
    pause_ms = kRetryPauseMs;
    if (node.client_tls) {
        QV_TRY(connection.start_tls(*node.client_tls, TlsSide::connect, true));
        if (*connection.peer_name() != format_node_cert_name(link.peer_id)) return fail(Error::TlsPeerUnverified);
    }
    pause_ms = kYoungConnectionPauseMs;
    Hello hello;
    hello.connection_class = ConnectionClass::node;
    {
        std::lock_guard lock(node.mutex);
        hello.node_id = node.engine->node_id;
        hello.database_id = node.engine->database_id;
        hello.configuration_id = node.engine->configuration_id;
    }
    const HelloBytes bytes = encode_hello(hello);
    QV_TRY(write_frame(connection.writer(), FrameKind::hello, bytes));
    QV_TRY(connection.writer().flush());
    if (!node.settings.transport_secret.empty()) {
        QV_ASSIGN_OR_RETURN(AuthSession session, psk_client_handshake(connection.reader(), connection.writer(),
                                                                       node.settings.transport_secret.view(), bytes));
        connection.set_auth_session(std::move(session));
    }
    return ok();
}

// A payload queued by name could not be loaded: the node asks its peers for
// it. Taken with no link mutex held, as the lock order wants.
void fetch_after_failed_load(PeerLink& link, const Digest& hash) {
    NodeRuntime& node = link.node;
    std::lock_guard lock(node.mutex);
    HoldStep step("payload fetch");
    if (!node.failed) fetch_unloadable_payload(node, hash);
}

// Drains the queue until the connection ends or the link closes. A payload
// queued by name is read here, without the node mutex: its time grows with
// the payload's size.
void serve_connection(PeerLink& link, Connection& connection) {
    PayloadStore& payloads = link.node.engine->payloads;
    std::unique_lock lock(link.mutex);
    for (;;) {
        if (!link.queue.empty() && link.connected) {
            QueuedFrame entry = std::move(link.queue.front());
            link.queue.pop_front();
            link.queued_bytes -= entry.bytes;
            const bool drained = link.queue.empty();
            link.cond.notify_all();
            // The peer would take the message without its payload.
            const bool skipped = entry.kind == QueuedKind::naming_payload &&
                                 link.payloads_unloaded.contains(entry.payload_hash) &&
                                 !link.payload_hashes.contains(entry.payload_hash);
            const QueuedKind kind = entry.kind;
            const Digest hash = entry.payload_hash;
            lock.unlock();
            Status written;
            if (!skipped) {
                Result<LinkFrame> frame = queued_frame_bytes(payloads, std::move(entry));
                if (kind == QueuedKind::payload) {
                    lock.lock();
                    if (frame) {
                        link.payloads_unloaded.erase(hash);
                    } else {
                        link_payload_unloaded_locked(link, hash);
                    }
                    lock.unlock();
                    if (!frame && (frame.error() == Error::PayloadMissing || frame.error() == Error::PayloadCorrupt))
                        fetch_after_failed_load(link, hash);
                }
                if (frame) written = write_link_frame(link, connection, *frame);
            }
            if (written && drained) written = connection.writer().flush();
            lock.lock();
            if (!written) return;
            continue;
        }
        if (!link.connected || link_ending(link)) return;
        link.cond.wait_for(lock, kIdleWatchInterval);
        if (link.queue.empty() && link.connected) {
            // Nothing comes on this socket but the server's hang-up (or its
            // alert after refusing our certificate).
            lock.unlock();
            const bool hung_up = platform::socket_peer_hung_up(connection.socket());
            lock.lock();
            if (hung_up) return;
        }
    }
}

// Under the node mutex once a connection is up, so that the peer need not
// wait for the next tick's traffic: a voting peer is brought up to date, the
// pump sends what waited for the link, and the registry digest is
// announced on the new connection.
void catch_up_on_connect(PeerLink& link) {
    NodeRuntime& node = link.node;
    std::lock_guard lock(node.mutex);
    // A failed node takes no more consensus steps.
    if (node.failed) return;
    if (node.engine->capabilities.votes && role_capabilities(link.peer_role).votes) {
        if (Status synced = sync_voter_on_connect(*node.engine, link.peer_id); !synced) {
            node_fail(node, synced.error());
            return;
        }
    }
    node_pump(node);
    if (!node.failed) announce_registry_digest(node, link);
}

void end_connection(PeerLink& link) {
    std::lock_guard lock(link.mutex);
    link.connected = false;
    link.connections_ended++;
    link.queue.clear();
    link.queued_bytes = 0;
    link.parked.clear();
    link.parked_bytes = 0;
    link.payload_hashes.clear();
    link.payloads_queued.clear();
    link.payloads_unloaded.clear();
    link.cond.notify_all();
}

}  // namespace

void peer_link_main(std::shared_ptr<PeerLink> shared) {
    PeerLink& link = *shared;
    NodeRuntime& node = link.node;
    for (;;) {
        {
            std::lock_guard lock(link.mutex);
            if (link.closing) return;
        }
        if (peer_revoked(link)) {
            link_pause(link, kRetryPauseMs);
            continue;
        }
        // Without authentication (or with only the development secret) a node
        // talks to loopback addresses alone, even when a registry says more.
        const bool loopback_only = node.settings.insecure_test_tcp || node.settings.dev_psk;
        if (loopback_only && !is_loopback_host(link.peer_host)) {
            node_log(platform::LogLevel::error, {"node ", std::to_string(node.settings.node_id), ": link to peer ",
                                                 std::to_string(link.peer_id), " stopped: host \"", link.peer_host,
                                                 "\" is not a loopback address"});
            return;
        }
        auto address = platform::ip_address(link.peer_host, link.peer_port);
        if (!address) {
            node_log(platform::LogLevel::error, {"node ", std::to_string(node.settings.node_id), ": link to peer ",
                                                 std::to_string(link.peer_id), " stopped: host \"", link.peer_host,
                                                 "\" is not an IP address literal"});
            return;
        }
        auto socket = platform::connect_socket(*address, platform::monotonic_ns() + kConnectTimeoutMs * 1'000'000);
        if (!socket) {
            link_pause(link, kRetryPauseMs);
            continue;
        }
        std::unique_ptr<Connection> connection = Connection::over_socket(*socket);
        {
            std::lock_guard lock(link.mutex);
            if (link_ending(link)) return;
            link.stream = *socket;
            link.has_stream = true;
        }
        uint64_t pause_ms = kRetryPauseMs;
        Status authenticated;
        {
            ConnectWatchdog watchdog;
            authenticated = watchdog.start(*socket, platform::monotonic_ns() + kHandshakeTimeoutMs * 1'000'000);
            if (authenticated) authenticated = authenticate(link, *connection, pause_ms);
            watchdog.stop();
        }
        if (!authenticated) {
            link_pause(link, pause_ms);
            drop_connection(link, std::move(connection));
            continue;
        }
        if (peer_revoked(link)) {
            drop_connection(link, std::move(connection));
            continue;
        }
        bool ending = false;
        {
            std::lock_guard lock(link.mutex);
            ending = link_ending(link);
            if (!ending) {
                link.connected = true;
                link.announced_configuration = 0;
                link.payload_hashes.clear();
                link.payloads_queued.clear();
                link.payloads_unloaded.clear();
                link.parked.clear();
                link.parked_bytes = 0;
            }
        }
        if (ending) {
            drop_connection(link, std::move(connection));
            return;
        }
        node_log(platform::LogLevel::info,
                 {"node ", std::to_string(node.settings.node_id), ": connected to peer ", std::to_string(link.peer_id)});
        catch_up_on_connect(link);
        const uint64_t connected_at = platform::monotonic_ms();
        serve_connection(link, *connection);
        end_connection(link);
        const bool young = platform::monotonic_ms() - connected_at < kYoungConnectionMs;
        link_pause(link, young ? kYoungConnectionPauseMs : kReconnectPauseMs);
        drop_connection(link, std::move(connection));
    }
}

}  // namespace qv
