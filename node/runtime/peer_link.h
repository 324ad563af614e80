// One outgoing link per member: a bounded first-in-first-out queue of ready
// frames, and of payloads by name, that producers fill under the node mutex,
// and a writer thread that dials the peer, authenticates, reads the payloads
// and drains the queue. A link only writes; the peer's answers come back on
// the connection it dials to this node.
//
// Lock order: the node mutex before a link mutex. The writer takes the node
// mutex only while it holds no link mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/store/node_role.h"
#include "node/runtime/lock_order.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/frame_format.h"
#include "util/hash.h"

namespace qv {

struct NodeRuntime;

// What a link may hold, queued and parked frames together.
inline constexpr size_t kLinkMaxFrames = 4096;
inline constexpr uint64_t kLinkMaxBytes = uint64_t(128) << 20;

using LinkFrame = std::vector<uint8_t>;

enum class QueuedKind : uint8_t {
    // A frame ready to write.
    frame,
    // A frame whose message names a payload: not written once this
    // connection failed to load that payload (the peer would take the
    // message without it).
    naming_payload,
    // A payload by name alone: the writer loads and checks it without the
    // node mutex into the payload_data frame that carries it.
    payload,
};

struct QueuedFrame {
    QueuedKind kind = QueuedKind::frame;
    LinkFrame frame;  // none for a payload
    Digest payload_hash{};
    uint64_t payload_length = 0;  // a payload's
    // What it counts against kLinkMaxBytes: a payload counts the frame it
    // becomes.
    uint64_t bytes = 0;
};

// The size of the payload_data frame that carries a payload of `length`.
inline uint64_t payload_frame_bytes(uint64_t length) { return kFrameHeaderBytes + sizeof(Digest) + length; }

struct ParkedFrame {
    LinkFrame frame;
    Digest payload_hash{};
};

struct DigestHasher {
    size_t operator()(const Digest& d) const {
        size_t h;
        static_assert(sizeof h <= sizeof d);
        __builtin_memcpy(&h, d.data(), sizeof h);
        return h;
    }
};
using PayloadHashSet = std::unordered_set<Digest, DigestHasher>;

// The fault schedules of tests (accepted only with failpoints enabled).
struct LinkKnobs {
    uint32_t drop_every_n = 0;
    uint32_t duplicate_every_n = 0;
    uint32_t write_chunk_bytes = 0;
    bool reorder = false;
};

struct PeerLink {
    PeerLink(NodeRuntime& node, std::string host, uint32_t id, uint16_t port, NodeRole role, LinkKnobs knobs)
        : node(node), peer_host(std::move(host)), peer_id(id), peer_port(port), peer_role(role), knobs(knobs) {}
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    NodeRuntime& node;
    const std::string peer_host;
    const uint32_t peer_id;
    const uint16_t peer_port;
    const NodeRole peer_role;
    const LinkKnobs knobs;
    // Started and joined by whoever owns the link list, under no link mutex.
    platform::Thread thread;
    bool started = false;
    // Guarded by the node mutex: the last slot streamed to a learner peer
    // (the next one is cursor + 1).
    uint64_t learner_cursor = 0;
    // Guarded by the node mutex: the payload last asked of this peer for
    // want of a loadable copy, and when (see fetch_unloadable_payload).
    std::optional<Digest> fetch_asked;
    uint64_t fetch_asked_tick = 0;
    // Pieces of large frames the connection took, counted by the writer
    // without any lock; each tick hands a count that moved to the consensus
    // core (`paxos_frame_departing`). `frame_pieces_seen` is the node mutex's.
    std::atomic<uint64_t> frame_pieces_sent{0};
    uint64_t frame_pieces_seen = 0;

    // Everything below is guarded by `mutex`.
    LinkMutex mutex;
    // Signalled when a frame is queued (one waiter), and when room frees up
    // or the connection ends (every waiter).
    std::condition_variable_any cond;
    std::deque<QueuedFrame> queue;
    uint64_t queued_bytes = 0;
    std::vector<ParkedFrame> parked;
    uint64_t parked_bytes = 0;
    platform::Socket stream;
    bool has_stream = false;
    PayloadHashSet payload_hashes;
    // Payloads queued on this connection and not yet acknowledged: a message
    // naming one may follow it on the queue without a second copy.
    PayloadHashSet payloads_queued;
    // Payloads this connection last failed to load: the messages naming
    // them are not written until a later load succeeds.
    PayloadHashSet payloads_unloaded;
    uint64_t frame_counter = 0;
    bool closing = false;
    bool connected = false;
    // Connections that ended since the link started: what a stream begun on
    // one connection sends must not go out on the next.
    uint64_t connections_ended = 0;
    // The configuration whose registry digest this connection announced;
    // 0 after every connect, so a new connection announces again.
    uint64_t announced_configuration = 0;
};

// Node mutex held: this node's link to the member, kept alive for a caller
// that goes on without the mutex; none when there is no such link.
std::shared_ptr<PeerLink> find_peer_link(NodeRuntime& node, uint32_t peer_id);

// Every send takes the frame and reports whether it was queued (or parked);
// a refused frame is freed at once.
bool link_enqueue_locked(PeerLink& link, LinkFrame frame);
bool link_enqueue_entry_locked(PeerLink& link, QueuedFrame entry);
bool link_send(PeerLink& link, LinkFrame frame);
// Waits for room instead of refusing; false once the link is disconnected or
// closing, the node shuts down, or the connection of the stream the frame
// belongs to ended (`connections_ended` no longer as its stream began).
// Called without the node mutex.
bool link_send_blocking(PeerLink& link, LinkFrame frame, uint64_t connections_ended);
// The link's count of ended connections, read under its mutex.
uint64_t link_connections_ended(PeerLink& link);
// Queues the frame when the peer holds the payload, else parks it until the
// peer acknowledges that payload. Never waits.
bool link_send_after_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame);
bool link_has_payload(PeerLink& link, const Digest& payload_hash);
// The peer holds the payload, or this connection queued it already.
bool link_payload_on_way(PeerLink& link, const Digest& payload_hash);
// Queues a payload_data frame unless the payload is on its way already
// (then the frame is freed); false when the frame could not be queued.
bool link_send_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame);
// The same for a payload by name and length, which the writer loads.
bool link_send_payload_named(PeerLink& link, const Digest& payload_hash, uint64_t payload_length);
// Queues a frame whose message names the payload, after that payload.
bool link_send_naming_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame);
// Writer, link mutex held: the payload could not be loaded. It is no longer
// on its way, the frames parked for it are dropped, and the messages naming
// it are not written until a later load succeeds.
void link_payload_unloaded_locked(PeerLink& link, const Digest& payload_hash);
// The peer acknowledged a payload: remember it for this connection and queue
// the frames parked for it, in the order they were parked.
void link_payload_acknowledged(PeerLink& link, const Digest& payload_hash);
// Drops the connection and wakes every waiter; stop and rebuilds set closing
// first (link_close).
void link_wake(PeerLink& link);
void link_close(PeerLink& link);

// The writer thread's body.
void peer_link_main(std::shared_ptr<PeerLink> link);

}  // namespace qv
