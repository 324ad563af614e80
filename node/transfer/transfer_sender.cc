#include "node/transfer/transfer_sender.h"

#include <mutex>
#include <string>
#include <vector>

#include "engine/transfer/transfer_pin.h"
#include "node/runtime/node_log.h"
#include "node/runtime/node_runtime.h"
#include "node/transfer/transfer_frame_format.h"
#include "util/le.h"

namespace qv {

namespace {

// Streams the pinned image; false at the first frame that cannot be built
// or that the link refuses.
bool stream_pin(PeerLink& link, platform::Fs& fs, const TransferPin& pin) {
    if (!pin.registry_blob.empty() && pin.registry_blob.size() <= kMaxRegistryBlobFrame) {
        auto blob = registry_blob_frame(pin.barrier.configuration_id, pin.registry_blob);
        if (!blob || !link_send_blocking(link, std::move(*blob))) return false;
    }
    auto offer = transfer_offer_frame(pin.offer);
    if (!offer || !link_send_blocking(link, std::move(*offer))) return false;
    std::vector<uint8_t> buffer(kMaxTransferChunk);
    for (uint64_t offset = 0; offset < pin.offer.image_size;) {
        auto n = read_transfer_pin(fs, pin, offset, buffer);
        if (!n) {
            node_log(platform::LogLevel::warning, {"transfer stream failed: ", error_name(n.error())});
            return false;
        }
        if (*n == 0) break;
        auto chunk = transfer_chunk_frame(offset, std::span<const uint8_t>(buffer.data(), *n));
        if (!chunk || !link_send_blocking(link, std::move(*chunk))) return false;
        offset += *n;
    }
    auto end = transfer_end_frame();
    return end && link_send_blocking(link, std::move(*end));
}

}  // namespace

bool transfer_wanted(const NodeRuntime& node, uint64_t requester_applied) {
    const Engine& e = *node.engine;
    if (!e.capabilities.has_local_store) return false;
    if (requester_applied == 0 && e.configuration_id > 1) return true;
    return requester_applied + 1 < e.journal->first_retained_slot();
}

FrameOutcome serve_transfer_request(NodeRuntime& node, uint32_t sender, std::span<const uint8_t> payload) {
    if (payload.size() != 8) return FrameOutcome::ignored;
    const uint64_t requester_applied = get_u64(payload.data());
    const std::string own = std::to_string(node.settings.node_id);
    const std::string peer = std::to_string(sender);
    std::shared_ptr<PeerLink> link;
    Result<TransferPin> pin = fail(Error::StateUnavailable);
    platform::Fs* fs = nullptr;
    platform::Dir root;
    {
        std::unique_lock lock(node.mutex);
        link = find_peer_link(node, sender);
        if (!link) return FrameOutcome::ignored;
        if (!transfer_wanted(node, requester_applied)) {
            node_log(platform::LogLevel::info,
                     {"node ", own, ": declining transfer for peer ", peer, "; range recovery covers it"});
            return FrameOutcome::handled;
        }
        // The pin's snapshot needs the write connection, which a client
        // write holds without the mutex: refused then, the requester would
        // only ask again much later, and under steady writes never get in.
        // Queued at the write gate, the pin takes its turn between writes.
        if (Status gate = acquire_write_gate(node, lock, node.tick); !gate) {
            node_log(platform::LogLevel::warning, {"transfer pin failed: ", error_name(gate.error())});
            return FrameOutcome::handled;
        }
        node_log(platform::LogLevel::info, {"node ", own, ": pinning transfer image for peer ", peer});
        pin = begin_transfer_pin(*node.engine);
        release_write_gate(node);
        fs = node.engine->fs;
        root = node.engine->data_dir.root();
    }
    if (!pin) {
        node_log(platform::LogLevel::warning, {"transfer pin failed: ", error_name(pin.error())});
        return FrameOutcome::handled;
    }
    // Consensus goes on while the image is copied: the engine keeps
    // everything that would rewrite current.db away until the pin ends.
    Status copied = copy_transfer_pin(*fs, *pin);
    {
        std::lock_guard lock(node.mutex);
        end_transfer_pin(*node.engine, *pin);
    }
    if (copied) {
        (void)stream_pin(*link, *fs, *pin);
    } else {
        node_log(platform::LogLevel::warning, {"transfer pin failed: ", error_name(copied.error())});
    }
    release_transfer_pin(*fs, root, *pin);
    return FrameOutcome::handled;
}

}  // namespace qv
