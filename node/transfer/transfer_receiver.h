// The receiving side of a state transfer, one per peer session: the offer
// accepted once a quorum of voters vouched for its history, the chunks
// staged in order, and the install at the end of the stream.
#pragma once

#include <cstdint>
#include <span>

#include "engine/transfer/transfer_staging.h"
#include "node/replication/peer_session.h"

namespace qv {

// Whatever ends the session ends this too: the staged file's handle is
// closed with it.
struct TransferReceiveState {
    explicit TransferReceiveState(platform::Fs& fs) : fs(fs) {}
    TransferReceiveState(const TransferReceiveState&) = delete;
    TransferReceiveState& operator=(const TransferReceiveState&) = delete;
    ~TransferReceiveState() {
        if (staging.open()) fs.close(staging.file);
    }

    platform::Fs& fs;
    TransferStaging staging;
};

// Closes the staged file if open; the file stays on disk until the next
// accepted offer recreates it. Each may be called without a state.
void reset_transfer_receiver(NodeRuntime& node, PeerSession& session);
void release_transfer_receive_state(NodeRuntime& node, PeerSession& session);

// Node mutex held. An installed image becomes active once the transport
// serves the engine's configuration: after the ticker's rebuild, or at the
// next tick when no rebuild is needed.
void mark_install_active(NodeRuntime& node);

// transfer_offer (8). Ignored while an install waits with an image at
// least as new; a newer one drops that install.
FrameOutcome receive_transfer_offer(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload);
// transfer_chunk (9).
FrameOutcome receive_transfer_chunk(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload);
// transfer_end (10): its payload is empty; any other ends the session. The
// install replaces the image only while no client read, write or image job
// runs: otherwise it waits in `NodeRuntime::install_due`, holding new reads
// back while reads run.
FrameOutcome install_transfer_image(NodeRuntime& node, PeerSession& session, std::span<const uint8_t> payload);

// Node mutex held, at each pump: the install that waited for running reads,
// a write or an image job, once they ended; the slots after the image asked
// of its sender. False when the install failed the node.
bool resume_transfer_install(NodeRuntime& node);

}  // namespace qv
