#include "node/runtime/node_stop.h"

#include <chrono>
#include <mutex>

#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "platform/clock.h"

namespace qv {

namespace {

constexpr auto kStopAnswerGrace = std::chrono::milliseconds(250);
constexpr uint64_t kSelfDialTimeoutNs = 1'000'000'000;

}  // namespace

void node_fail(NodeRuntime& node, Error error) {
    if (node.first_error != Error::None) return;
    node.first_error = error;
    node_log(platform::LogLevel::error,
             {"node ", std::to_string(node.settings.node_id), " failed: ", error_name(error)});
    copy_error_name(node.settings, error);
    node.failed = true;
    if (node.engine) node.engine->failed = true;
    release_waiters(node);
    node.stop_after_failure = true;
}

void begin_node_shutdown(NodeRuntime& node, bool asked_by_client) {
    {
        std::lock_guard lock(node.mutex);
        // Every waiting request re-checks the node's state and ends.
        wake_all_waiters(node);
        if (node.shutting_down.exchange(true)) return;
        node.stopped_by_client = asked_by_client;
    }
    wake_own_listener(node);
}

void wake_own_listener(NodeRuntime& node) {
    auto socket = platform::connect_socket(node.listen_address, platform::monotonic_ns() + kSelfDialTimeoutNs);
    if (socket) platform::close_socket(*socket);
}

void mark_stop_answer_sent(NodeRuntime& node) {
    std::lock_guard lock(node.mutex);
    node.stop_answer_sent = 2;
    node.stop_answer_cond.notify_all();
}

void node_stop(NodeRuntime& node) {
    std::unique_lock lock(node.mutex);
    node.shutting_down.store(true);
    if (node.stopped_by_client && !node.failed) {
        if (node.stop_answer_sent == 0) node.stop_answer_sent = 1;
        node.stop_answer_cond.wait_for(lock, kStopAnswerGrace, [&] { return node.stop_answer_sent == 2; });
    }
    // The mutex is let go around each shutdown; connection threads that end
    // meanwhile wait for `sweeping` to clear before they leave the list.
    node.sweeping = true;
    for (size_t i = 0; i < node.inbound.size(); i++) {
        platform::Socket stream = node.inbound[i].stream;
        lock.unlock();
        platform::shutdown_socket(stream);
        lock.lock();
    }
    node.sweeping = false;
    node.drain_cond.notify_all();
    std::vector<std::shared_ptr<PeerLink>> links = node.links;
    // Woken at the write gate or its link closed, a transfer worker ends;
    // none starts once `shutting_down` is set.
    wake_all_waiters(node);
    platform::Thread transfer = std::move(node.transfer_worker);
    // The image worker ends its running job first; one not started stays
    // undone, and the restart takes its slot or checkpoint again.
    node.image_cond.notify_all();
    platform::Thread image = std::move(node.image_worker);
    // The reclamation worker cuts its pass short between files; what it
    // leaves, the next pass after a restart removes.
    node.reclamation_cond.notify_all();
    platform::Thread reclamation = std::move(node.reclamation_worker);
    lock.unlock();
    for (auto& link : links) link_close(*link);
    transfer.join();
    image.join();
    reclamation.join();
}

void node_deinit(NodeRuntime& node) {
    node.links.clear();
    node.parked.clear();
    node.delayed_messages.clear();
    if (node.listener.valid()) {
        platform::close_socket(node.listener);
        node.listener = platform::Socket{};
    }
    node.server_tls.reset();
    node.client_tls.reset();
    if (node.engine) engine_close(std::move(node.engine));
}

}  // namespace qv
