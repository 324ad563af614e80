/*
 * Moves a peer session's payload stores onto one worker thread, started at the first hand-over:
 * hand_over waits until the last store settles, marks the new payload under the node mutex, then
 * passes it through `handed_` to run, which stores it with handle_payload_frame and clears
 * `busy_`. The two mutexes are taken one after the other, never nested.
 */
#include "node/replication/payload_writer.h"

#include <algorithm>

#include "node/runtime/node_runtime.h"

namespace qv {

PayloadWriter::~PayloadWriter() {
    {
        std::lock_guard lock(mutex_);
        // run checks `handed_` before `ending_`, so a payload already handed over is still stored
        // before the thread returns.
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

FrameOutcome PayloadWriter::hand_over(std::vector<uint8_t> frame_payload) {
    if (frame_payload.size() < kPayloadHashBytes) return FrameOutcome::end;
    wait_idle();
    {
        std::lock_guard lock(mutex_);
        if (sender_at_fault_) return FrameOutcome::end;
    }
    {
        std::lock_guard lock(node_.mutex);
        std::copy_n(frame_payload.begin(), kPayloadHashBytes, mark_.hash.begin());
        // Marked before the thread sees it, so a consensus frame naming this payload parks without
        // asking for it.
        mark_.storing = true;
    }
    if (!thread_.joinable()) {
        auto started = platform::Thread::spawn([this] { run(); });
        if (!started) return handle_payload_frame(node_, sender_, frame_payload, &mark_);
        thread_ = std::move(*started);
    }
    {
        std::lock_guard lock(mutex_);
        handed_ = std::move(frame_payload);
        busy_ = true;
    }
    changed_.notify_all();
    return FrameOutcome::handled;
}

void PayloadWriter::wait_idle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !busy_; });
}

void PayloadWriter::run() {
    for (;;) {
        std::vector<uint8_t> payload;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return handed_.has_value() || ending_; });
            if (!handed_) return;
            payload = std::move(*handed_);
            handed_.reset();
        }
        const FrameOutcome outcome = handle_payload_frame(node_, sender_, payload, &mark_);
        {
            std::lock_guard lock(mutex_);
            // Sticky: every later hand_over ends the session.
            if (outcome == FrameOutcome::end) sender_at_fault_ = true;
            busy_ = false;
        }
        changed_.notify_all();
    }
}

}  // namespace qv
