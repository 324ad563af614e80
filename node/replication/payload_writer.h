// A peer session's received payloads, written and synced on a thread of the
// session's own: the session goes on reading its member's frames (the
// leader's heartbeats among them) while a large payload reaches the disk,
// where storing it in line would starve the election timer. One payload at
// a time: the session waits to hand over the next until the last is
// stored, so a session holds at most two.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "node/replication/payload_exchange.h"
#include "platform/thread.h"

namespace qv {

class PayloadWriter {
public:
    PayloadWriter(NodeRuntime& node, uint32_t sender) : node_(node), sender_(sender) {}
    PayloadWriter(const PayloadWriter&) = delete;
    PayloadWriter& operator=(const PayloadWriter&) = delete;
    // Stores what was handed over, then ends the thread.
    ~PayloadWriter();

    // Session thread: a payload_data frame's payload (name, then bytes).
    // Waits for the last payload's store, then hands this one over; where
    // no thread can be started, stores it in line. `end` once a payload
    // handed over earlier was not what its name says (the sender's fault).
    FrameOutcome hand_over(std::vector<uint8_t> frame_payload);
    // Session thread: returns once nothing handed over is left to store.
    void wait_idle();

    // Node mutex held: whether the payload named `hash` was handed over and
    // its store has not yet settled.
    bool storing(const Digest& hash) const { return mark_.storing && mark_.hash == hash; }

private:
    void run();

    NodeRuntime& node_;
    const uint32_t sender_;
    ReceivedPayloadMark mark_;  // guarded by the node mutex

    std::mutex mutex_;  // a leaf: never held while the node mutex is taken
    std::condition_variable changed_;
    std::optional<std::vector<uint8_t>> handed_;
    bool busy_ = false;
    bool ending_ = false;
    bool sender_at_fault_ = false;
    platform::Thread thread_;
};

}  // namespace qv
