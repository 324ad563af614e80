// A peer session's state, and what a handler of its frames decides. A peer
// session is the inbound connection of another member once its hello is read
// and it is authenticated: its frames are fed to this node one by one. The
// session only reads; every answer goes out on this node's own link to that
// member.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "transport/hello_format.h"
#include "util/hash.h"

namespace qv {

struct NodeRuntime;
class PayloadWriter;
struct PeerLink;
struct TransferReceiveState;

// What the dispatch decides for one frame.
enum class FrameOutcome : uint8_t {
    handled,
    ignored,  // freed; the next frame is read
    end,      // the session returns and the connection is closed
};

// Numbers the sessions of this process: a member's new session, after its
// restart say, never takes an old one's number.
inline uint64_t next_peer_session_number() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

struct PeerSession {
    uint32_t peer_id = 0;  // the hello's node id, the only sender it may speak for
    uint64_t number = next_peer_session_number();
    Hello hello;
    // The receiving side of a state transfer from this peer; released with
    // the session, whatever ends it.
    std::shared_ptr<TransferReceiveState> transfer;
    // Stores the payloads this member sends; made at the first.
    std::shared_ptr<PayloadWriter> payload_writer;
    // A member the newest change removed (node/membership/departed_members.h):
    // the configuration it left, the only one whose frames it may send, and
    // the payloads of the commits its learns were answered with, all at or
    // before that configuration's stop sign: the only ones it may ask for
    // again. The newest last, at most kDepartedPayloadsKept.
    std::optional<uint64_t> left_configuration;
    std::deque<Digest> answered_payloads;
};

// Twice what one run of a member's learns brings: 32 ranges of 64 slots.
inline constexpr size_t kDepartedPayloadsKept = 4096;


}  // namespace qv
