/*
 * Producers hand frames to a peer link under the link's mutex, and every queueing path ends in
 * link_enqueue_entry_locked. That function applies the test knobs for dropping, reordering and
 * duplicating, enforces the shared frame and byte bounds, and wakes a waiter. Frames that must
 * follow a payload the peer lacks are parked beside the queue and count against the same bounds.
 * link_payload_acknowledged moves them into the queue, and link_payload_unloaded_locked drops
 * them. Three per-connection hash sets track payloads the peer acknowledged, payloads queued but
 * not yet acknowledged, and payloads that failed to load. link_wake and link_close end the
 * connection, so blocking senders return false.
 */
#include "node/runtime/peer_link.h"

#include <mutex>

#include "node/runtime/node_runtime.h"

namespace qv {

// This is a linear scan, and the first link with a matching peer_id wins; the returned shared_ptr
// keeps that link alive after the scan.
std::shared_ptr<PeerLink> find_peer_link(NodeRuntime& node, uint32_t peer_id) {
    for (const std::shared_ptr<PeerLink>& link : node.links)
        if (link->peer_id == peer_id) return link;
    return nullptr;
}

namespace {

// Queued and parked entries share both bounds: fewer than kLinkMaxFrames entries, and bytes that,
// with the new frame added, stay at or below kLinkMaxBytes. Example: with 127 MiB queued and 1 MiB
// parked, a 1-byte frame is refused, since 128 MiB + 1 exceeds 128 MiB.
bool room_for(const PeerLink& link, uint64_t length) {
    return link.queue.size() + link.parked.size() < kLinkMaxFrames &&
           link.queued_bytes + link.parked_bytes + length <= kLinkMaxBytes;
}

}  // namespace

// The counter advances on every offer, refused ones included, so each knob schedule counts offers
// rather than queued frames.
bool link_enqueue_entry_locked(PeerLink& link, QueuedFrame entry) {
    link.frame_counter++;
    const uint64_t n = link.frame_counter;
    // Example: with drop_every_n = 3, offers 3, 6 and 9 are refused before the connection or room
    // is even checked.
    if (link.knobs.drop_every_n != 0 && n % link.knobs.drop_every_n == 0) return false;
    const uint64_t length = entry.bytes;
    if (!link.connected || !room_for(link, length)) return false;
    link.queue.push_back(std::move(entry));
    link.queued_bytes += length;
    // On every even offer the new entry swaps places with the one before it, so it goes out first.
    if (link.knobs.reorder && link.queue.size() > 1 && n % 2 == 0)
        std::swap(link.queue[link.queue.size() - 1], link.queue[link.queue.size() - 2]);
    // The copy needs its own room check because the original already took space; without room the
    // copy is skipped, but the offer still succeeds.
    if (link.knobs.duplicate_every_n != 0 && n % link.knobs.duplicate_every_n == 0 && room_for(link, length)) {
        // The copy of the frame just offered, wherever the swap put it.
        const QueuedFrame& offered =
            link.knobs.reorder && link.queue.size() > 1 && n % 2 == 0 ? link.queue[link.queue.size() - 2]
                                                                       : link.queue.back();
        link.queue.push_back(offered);
        link.queued_bytes += length;
    }
    link.cond.notify_one();
    return true;
}

// The byte count is read before the move empties the vector.
bool link_enqueue_locked(PeerLink& link, LinkFrame frame) {
    const uint64_t bytes = frame.size();
    return link_enqueue_entry_locked(link, QueuedFrame{QueuedKind::frame, std::move(frame), {}, 0, bytes});
}

bool link_send(PeerLink& link, LinkFrame frame) {
    std::lock_guard lock(link.mutex);
    return link_enqueue_locked(link, std::move(frame));
}

// Each pass checks the end conditions before checking room, so a waiter woken by link_wake or
// link_close returns false instead of queueing. Even with room available, the drop knob inside
// link_enqueue_locked can still refuse the frame.
bool link_send_blocking(PeerLink& link, LinkFrame frame, uint64_t connections_ended) {
    std::unique_lock lock(link.mutex);
    for (;;) {
        if (!link.connected || link.closing || link.node.shutting_down.load() ||
            link.connections_ended != connections_ended)
            return false;
        if (room_for(link, frame.size())) return link_enqueue_locked(link, std::move(frame));
        link.cond.wait(lock);
    }
}

uint64_t link_connections_ended(PeerLink& link) {
    std::lock_guard lock(link.mutex);
    return link.connections_ended;
}

// Parking bypasses frame_counter and the knobs; they apply only when link_payload_acknowledged
// later queues the frame.
bool link_send_after_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame) {
    std::lock_guard lock(link.mutex);
    if (link.payload_hashes.contains(payload_hash)) return link_enqueue_locked(link, std::move(frame));
    if (!link.connected || !room_for(link, frame.size())) return false;
    link.parked_bytes += frame.size();
    link.parked.push_back(ParkedFrame{std::move(frame), payload_hash});
    return true;
}

bool link_has_payload(PeerLink& link, const Digest& payload_hash) {
    std::lock_guard lock(link.mutex);
    return link.payload_hashes.contains(payload_hash);
}

bool link_payload_on_way(PeerLink& link, const Digest& payload_hash) {
    std::lock_guard lock(link.mutex);
    return link.payload_hashes.contains(payload_hash) || link.payloads_queued.contains(payload_hash);
}

bool link_send_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame) {
    std::lock_guard lock(link.mutex);
    if (link.payload_hashes.contains(payload_hash) || link.payloads_queued.contains(payload_hash)) return true;
    // payloads_queued is marked only after a successful enqueue, so a refused frame leaves the
    // payload free to be offered again.
    if (!link_enqueue_locked(link, std::move(frame))) return false;
    link.payloads_queued.insert(payload_hash);
    return true;
}

bool link_send_payload_named(PeerLink& link, const Digest& payload_hash, uint64_t payload_length) {
    std::lock_guard lock(link.mutex);
    if (link.payload_hashes.contains(payload_hash) || link.payloads_queued.contains(payload_hash)) return true;
    // The entry carries no frame bytes. It counts the frame it will become: a 1000-byte payload
    // counts kFrameHeaderBytes + sizeof(Digest) + 1000.
    QueuedFrame entry{QueuedKind::payload, {}, payload_hash, payload_length, payload_frame_bytes(payload_length)};
    if (!link_enqueue_entry_locked(link, std::move(entry))) return false;
    link.payloads_queued.insert(payload_hash);
    return true;
}

bool link_send_naming_payload(PeerLink& link, const Digest& payload_hash, LinkFrame frame) {
    // The size is read before the lock and the move; no payload set is consulted on this path.
    const uint64_t bytes = frame.size();
    std::lock_guard lock(link.mutex);
    return link_enqueue_entry_locked(link,
                                     QueuedFrame{QueuedKind::naming_payload, std::move(frame), payload_hash, 0, bytes});
}

// Erasing from payloads_queued lets a later send queue the payload again. Each dropped parked
// frame is subtracted from parked_bytes, and notify_all wakes every blocking sender, since room
// may have freed.
void link_payload_unloaded_locked(PeerLink& link, const Digest& payload_hash) {
    link.payloads_queued.erase(payload_hash);
    link.payloads_unloaded.insert(payload_hash);
    // Nothing would release them: the peer never gets the payload from here.
    std::erase_if(link.parked, [&](const ParkedFrame& p) {
        if (p.payload_hash != payload_hash) return false;
        link.parked_bytes -= p.frame.size();
        return true;
    });
    link.cond.notify_all();
}

void link_payload_acknowledged(PeerLink& link, const Digest& payload_hash) {
    std::lock_guard lock(link.mutex);
    // A disconnected link ignores acknowledgements.
    if (!link.connected) return;
    link.payload_hashes.insert(payload_hash);
    link.payloads_queued.erase(payload_hash);
    link.payloads_unloaded.erase(payload_hash);
    // The parked list is rebuilt in one pass, so released frames keep their parking order. They
    // are queued only after parked and parked_bytes have shrunk, so room_for counts the space they
    // left.
    std::vector<ParkedFrame> still_parked;
    std::vector<LinkFrame> released;
    for (ParkedFrame& p : link.parked) {
        if (p.payload_hash == payload_hash) {
            link.parked_bytes -= p.frame.size();
            released.push_back(std::move(p.frame));
        } else {
            still_parked.push_back(std::move(p));
        }
    }
    link.parked = std::move(still_parked);
    for (LinkFrame& frame : released) link_enqueue_locked(link, std::move(frame));
}

void link_wake(PeerLink& link) {
    std::lock_guard lock(link.mutex);
    link.connected = false;
    // Shutting the socket down makes a write blocked on it return; connected is cleared first, so
    // later enqueues and parks fail.
    if (link.has_stream) platform::shutdown_socket(link.stream);
    link.cond.notify_all();
}

void link_close(PeerLink& link) {
    {
        // closing is set under the mutex before the wake, so a sender woken by link_wake sees it;
        // nothing here clears the flag.
        std::lock_guard lock(link.mutex);
        link.closing = true;
    }
    link_wake(link);
}

}  // namespace qv
