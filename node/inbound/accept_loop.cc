#include "node/inbound/accept_loop.h"
#include "node/runtime/inbound_auth.h"

#include <algorithm>
#include <mutex>

#include "node/inbound/inbound_session.h"
#include "node/runtime/node_runtime.h"
#include "node/runtime/node_stop.h"
#include "platform/clock.h"

namespace qv {

namespace {

constexpr uint64_t kAcceptBackoffMs = 50;

enum class AcceptFailure { retry, back_off, fatal };

AcceptFailure classify_accept_failure(Error error) {
    switch (error) {
        case Error::ConnectionAborted:
        case Error::ConnectionResetByPeer:
        case Error::NetworkUnreachable:
        case Error::WouldBlock:
            return AcceptFailure::retry;
        case Error::TooManyOpenFiles:
        case Error::SystemResources:
            return AcceptFailure::back_off;
        default:
            return AcceptFailure::fatal;
    }
}

}  // namespace

uint64_t handshake_places(const NodeRuntime& node) { return std::max<uint64_t>(1, inbound_connection_limit(node) / 2); }

// Connections that have not identified themselves may hold only their share
// of the limit: at that share the oldest of them is cut to make room, so a
// flood of silent connections cannot keep members and clients out, and an
// honest handshake, which takes milliseconds, is rarely the oldest. The limit
// itself applies to identified clients (bind_connection_peer); the backstop
// here bounds the threads of connections that are still ending.
Status admit_inbound_connection(NodeRuntime& node, platform::Socket stream) {
    std::lock_guard lock(node.mutex);
    if (node.shutting_down.load()) return fail(Error::ShuttingDown);
    const uint64_t limit = inbound_connection_limit(node);
    if (node.active_inbound >= 2 * limit + handshake_places(node)) return fail(Error::ConnectionLimit);
    uint64_t handshaking = 0;
    InboundConnection* oldest = nullptr;
    for (InboundConnection& record : node.inbound) {
        if (record.identified || record.evicted) continue;
        handshaking++;
        if (oldest == nullptr || record.admitted < oldest->admitted) oldest = &record;
    }
    if (handshaking >= handshake_places(node) && oldest != nullptr) {
        oldest->evicted = true;
        platform::shutdown_socket(oldest->stream);
    }
    InboundConnection record;
    record.stream = stream;
    record.admitted = ++node.inbound_admissions;
    if (node.settings.connect_deadline_ms != 0)
        record.handshake_deadline = node.settings.connect_deadline_ms + node.tick_clock();
    node.inbound.push_back(record);
    node.active_inbound++;
    return ok();
}

void unregister_inbound_connection(NodeRuntime& node, platform::Socket stream) {
    std::unique_lock lock(node.mutex);
    node.drain_cond.wait(lock, [&] { return !node.sweeping; });
    for (size_t i = 0; i < node.inbound.size(); i++) {
        if (node.inbound[i].stream.fd != stream.fd) continue;
        node.inbound[i] = node.inbound.back();
        node.inbound.pop_back();
        return;
    }
}

void release_inbound_slot(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    node.active_inbound--;
    node.drain_cond.notify_all();
}

void wait_inbound_drained(NodeRuntime& node) {
    std::unique_lock lock(node.mutex);
    node.drain_cond.wait(lock, [&] { return node.active_inbound == 0; });
}

void run_inbound_accept_loop(NodeRuntime& node) {
    while (!node.shutting_down.load()) {
        auto accepted = platform::accept_socket(node.listener);
        if (!accepted) {
            switch (classify_accept_failure(accepted.error())) {
                case AcceptFailure::retry:
                    continue;
                case AcceptFailure::back_off:
                    platform::sleep_ms(kAcceptBackoffMs);
                    continue;
                case AcceptFailure::fatal: {
                    // A node that stops serving must not report a clean stop.
                    std::lock_guard lock(node.mutex);
                    node_fail(node, accepted.error());
                    node.shutting_down.store(true);
                    return;
                }
            }
        }
        platform::Socket stream = *accepted;
        if (!admit_inbound_connection(node, stream)) {
            platform::close_socket(stream);
            continue;
        }
        auto thread = platform::Thread::spawn([&node, stream] { inbound_connection_main(node, stream); });
        if (!thread) {
            unregister_inbound_connection(node, stream);
            platform::close_socket(stream);
            release_inbound_slot(node);
            continue;
        }
        thread->detach();
    }
}

}  // namespace qv
