// RemoteSlot: one pooled client connection, and remote_roundtrip: one JSON
// request on it that follows "not_leader" answers to the leader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/remote/database_identity.h"
#include "platform/clock.h"
#include "transport/connection.h"
#include "transport/dial.h"
#include "util/result.h"

namespace qv {

// How long one exchange may wait for its answer: the longest wait a node may
// take on the server (the write gate and catch-up budget, then the commit or
// the read fence, 10,000 ms each) and a margin, so a node that stops
// answering cannot hang its caller for ever.
inline constexpr uint64_t kExchangeBudgetMs = 25'000;
// An idle connection older than this is closed before reuse: after a node
// restart it is dead, and its first use would fail.
inline constexpr uint64_t kIdleConnectionMs = 300'000;
inline constexpr int kRoundtripAttempts = 12;
inline constexpr uint64_t kFailedDialPauseMs = 150;
inline constexpr uint64_t kRedirectPauseMs = 25;

struct RemoteSlot {
    std::span<const DialTarget> seeds;
    ConnectOptions connect;  // the owner's template; the secret is a view of the owner's copy
    // Checked on every new dial once the slot is verified; null: no check.
    DatabaseIdentity* identity = nullptr;
    uint64_t exchange_budget_ms = kExchangeBudgetMs;

    std::unique_ptr<Connection> connection;
    std::optional<DialTarget> endpoint;  // what the connection was dialled to
    uint64_t seed_cursor = 0;          // the next seed is seeds[cursor mod count]
    uint64_t last_used_ns = 0;  // on idle_clock_ns
    // The clock of the idle check (a test sets its own).
    uint64_t (*idle_clock_ns)() = platform::monotonic_ns;
    bool verified = false;  // once set, it stays set
    bool busy = false;      // guarded by the pool mutex
};

// What a round trip did with the request, for a caller that must know
// whether a write may have reached a node.
struct RoundtripTrace {
    // Exchanges that ended without an answer after the request went out: the
    // node may have run it. A redial that follows does not undo that.
    int unanswered_sends = 0;
};

// One request, with redirects when `follow` is set. NoEndpoints for a slot
// without seeds; FrameTooLarge, before anything is sent, for a request that
// no frame can carry; NoLeaderReachable after twelve attempts without an
// answer; an exchange error as it came (the connection is closed).
Result<std::string> remote_roundtrip(RemoteSlot& slot, std::string_view request, bool follow,
                                     RoundtripTrace* trace = nullptr);

void close_slot_connection(RemoteSlot& slot);

}  // namespace qv
