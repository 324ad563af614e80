/*
 * Wires a node record's settings to its own outcome and carries out the cross-thread handshake on
 * that outcome. The node thread stores an error name with a release store of its length, and its
 * end status with a release store of done. Readers on other threads load both with acquire.
 */
#include "node/config/node_config.h"

#include <algorithm>

namespace qv {

// These pointers aim into this same object, which is why NodeConfig can neither be copied nor
// moved.
NodeConfig::NodeConfig() {
    settings.stop_request = &outcome.stop_requested;
    settings.failure_len_ptr = &outcome.failure_message_len;
    settings.failure_ptr = &outcome.failure_message;
}

void copy_error_name(const NodeSettings& settings, std::string_view name) {
    if (settings.failure_len_ptr == nullptr || settings.failure_ptr == nullptr) return;
    // A non-zero length means a name is already stored, so later errors leave the first one in
    // place.
    if (settings.failure_len_ptr->load(std::memory_order_relaxed) != 0) return;
    // The name is cut at 128 bytes. A 200-byte name keeps its first 128, which still fits the
    // one-byte length.
    size_t n = std::min(name.size(), kFailureMessageCapacity);
    std::copy_n(name.begin(), n, settings.failure_ptr->begin());
    // The text is copied before its length is published, so a reader that acquires the length also
    // sees every copied byte.
    settings.failure_len_ptr->store(static_cast<uint8_t>(n), std::memory_order_release);
}

void copy_error_name(const NodeSettings& settings, Error error) {
    copy_error_name(settings, error_name(error));
}

void publish_node_outcome(NodeOutcome& outcome, NodeStartStatus status) {
    // A relaxed store is enough here because the release store of done that follows orders it for
    // any acquiring reader.
    outcome.status.store(static_cast<uint8_t>(status), std::memory_order_relaxed);
    outcome.done.store(1, std::memory_order_release);
}

bool node_done(const NodeOutcome& outcome) {
    return outcome.done.load(std::memory_order_acquire) != 0;
}

NodeStartStatus node_status(const NodeOutcome& outcome) {
    return static_cast<NodeStartStatus>(outcome.status.load(std::memory_order_acquire));
}

std::string node_failure_message(const NodeOutcome& outcome) {
    size_t n = outcome.failure_message_len.load(std::memory_order_acquire);
    // Clamping keeps the copy inside the array even if the stored length exceeds the capacity.
    n = std::min(n, kFailureMessageCapacity);
    return std::string(outcome.failure_message.data(), n);
}

}  // namespace qv
