/*
 * Builds a NodeRuntime by hand around an engine of a small group and lets a test read what the
 * node sends and feed it what peers would send. open() makes the runtime, opens the engine with
 * the voting members as voters, copies the engine's configuration id into the transport, and gives
 * each other member a link marked connected. take_frames() decodes what the node queued on such a
 * link and empties it. connect_member() instead drives a real inbound connection over a socket
 * pair. close() stops the node and waits for inbound sessions to drain before releasing it, so
 * open() must come before any method that touches `node`.
 */
#include "tests/node/support/session_test_support.h"

#include <algorithm>
#include <mutex>

#include "engine/consensus/message_format.h"
#include "node/inbound/accept_loop.h"
#include "node/links/outbox.h"
#include "node/inbound/inbound_session.h"
#include "engine/store/payload_store.h"
#include "node/runtime/node_stop.h"
#include "transport/hello_format.h"
#include "util/le.h"

namespace qv::test {

void SessionFixture::open(uint32_t self, NodeRole role, std::vector<SessionMember> members) {
    NodeSettings& s = config.settings;
    if (s.data_dir.empty()) s.data_dir = make_temp_dir();
    s.node_id = self;
    s.tick_ms = 25;
    node = std::make_unique<NodeRuntime>(config);
    EngineOptions o;
    o.directory = s.data_dir;
    o.node_id = self;
    o.ballot_priority = self;
    o.role = role;
    for (const SessionMember& m : members)
        if (role_capabilities(m.role).votes) o.voter_ids.push_back(m.id);
    std::sort(o.voter_ids.begin(), o.voter_ids.end());
    auto engine = engine_open(fs != nullptr ? *fs : platform::posix_fs(), o);
    // ASSERT_TRUE returns from open() alone, leaving `node` without an engine.
    ASSERT_TRUE(engine.has_value()) << error_name(engine.error());
    node->engine = std::move(*engine);
    // The transport and the runtime's own copy take the engine's configuration id, so both agree
    // with what the engine reports.
    node->transport_config_id = node->engine->configuration_id;
    node->transport.configuration_id = node->engine->configuration_id;
    for (const SessionMember& m : members) {
        // Self is listed among the transport's members too; only the others get a link below.
        node->transport.members.push_back({"127.0.0.1", m.id, 1, m.role});
        if (m.id == self) continue;
        auto l = std::make_shared<PeerLink>(*node, "127.0.0.1", m.id, 1, m.role, LinkKnobs{});
        // Marked connected but given no writer, so frames the node queues stay on the link for
        // take_frames().
        std::lock_guard lock(l->mutex);
        l->connected = true;
        node->links.push_back(l);
    }
}

void SessionFixture::close() {
    if (!node) return;
    node_stop(*node);
    // Inbound sessions still use the runtime, so they must drain before it is released.
    wait_inbound_drained(*node);
    release_test_runtime(std::move(node));
}

std::shared_ptr<PeerLink> SessionFixture::link(uint32_t peer) {
    for (auto& l : node->links)
        if (l->peer_id == peer) return l;
    // Null for self or an unknown id; take_frames() dereferences the result, so `peer` must be
    // another member.
    return nullptr;
}

std::vector<ReceivedFrame> SessionFixture::take_frames(uint32_t peer) {
    std::shared_ptr<PeerLink> l = link(peer);
    std::lock_guard lock(l->mutex);
    std::vector<ReceivedFrame> frames;
    for (const QueuedFrame& q : l->queue) {
        // A queued frame whose bytes cannot be resolved from the payload store is skipped.
        auto f = queued_frame_bytes(node->engine->payloads, q);
        if (!f) continue;
        FrameView view = *view_whole_frame(*f);
        frames.push_back({view.kind, {view.payload.begin(), view.payload.end()}});
    }
    // The byte count is reset with the queue so the link's accounting matches an empty queue.
    l->queue.clear();
    l->queued_bytes = 0;
    return frames;
}

std::vector<FrameKind> SessionFixture::kinds(const std::vector<ReceivedFrame>& frames) {
    std::vector<FrameKind> k;
    for (const ReceivedFrame& f : frames) k.push_back(f.kind);
    return k;
}

std::vector<uint8_t> SessionFixture::consensus_payload(uint64_t configuration_id, const PaxosMessage& m) {
    std::vector<uint8_t> body;
    ByteWriter w(body);
    w.u64(configuration_id);
    encode_paxos_message(m, w);
    return body;
}

uint64_t SessionFixture::configuration_id() {
    std::lock_guard lock(node->mutex);
    return node->engine->configuration_id;
}

bool SessionFixture::failed() {
    std::lock_guard lock(node->mutex);
    return node->failed;
}

PaxosValue SessionFixture::write_value(const Digest& hash) {
    WriteEntry entry;
    entry.payload_digest = hash;
    // The length is fixed at 1 whatever payload the hash names.
    entry.payload_length = 1;
    return make_write_value(entry);
}

PaxosMessage SessionFixture::message(MessageKind kind, uint32_t from, uint32_t to) {
    PaxosMessage m;
    m.kind = kind;
    m.from = from;
    m.to = to;
    return m;
}

std::unique_ptr<Connection> SessionFixture::connect_member(uint32_t id, const DatabaseId* database_id,
                                                           std::optional<uint64_t> configuration_id) {
    auto pair = *platform::socket_pair();
    // When the node refuses the connection, no session thread starts and the caller gets null.
    if (!admit_inbound_connection(*node, pair.first)) return nullptr;
    // Detached; close() relies on wait_inbound_drained() rather than a join to know it has ended.
    auto thread = *platform::Thread::spawn([n = node.get(), s = pair.first] { inbound_connection_main(*n, s); });
    thread.detach();
    auto connection = Connection::over_socket(pair.second);
    Hello hello;
    hello.connection_class = ConnectionClass::node;
    hello.node_id = id;
    hello.database_id = database_id != nullptr ? *database_id : node->engine->database_id;
    hello.configuration_id = configuration_id.value_or(node->engine->configuration_id);
    // Write and flush can each fail; either failure yields null.
    if (!write_frame(connection->writer(), FrameKind::hello, encode_hello(hello))) return nullptr;
    if (!connection->writer().flush()) return nullptr;
    return connection;
}

}  // namespace qv::test
