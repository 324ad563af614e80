// What a node keeps about state transfers and the registry exchange: the
// install's progress for the status answer, the receiver's one history
// probe, and the newest voter replacement announced to this node.
#pragma once

#include <array>
#include <cstdint>

#include "engine/consensus/paxos_core.h"
#include "engine/transfer/transfer_install.h"
#include "util/hash.h"

namespace qv {

// `install_state` of the runtime; moves only as the receiver's steps say.
enum class InstallationState : uint8_t {
    none = 0,
    transferring = 1,  // an offer was accepted
    verifying = 2,     // the stream ended; the install runs
    installed = 3,
    active = 4,        // the transport was rebuilt after the install
    failed = 5,        // `install_error` says why
};

// A checked image whose install waits for running reads to end
// (node/transfer/transfer_receiver.h): the pump tries it again.
struct InstallDue {
    StagedImage image;
    Status verified;
    uint32_t sender = 0;  // asked for the slots after the image
};

// A receiver's question to the voters: does your history hold `digest` at
// `slot`? Lives on the waiting receiver's stack; `active_probe` points at it
// while confirmations may arrive.
struct HistoryProbe {
    uint64_t probe_id = 0;
    uint64_t slot = 0;
    Digest digest{};
    std::array<uint32_t, kMaxVoters> voters{};
    uint8_t voter_count = 0;
    uint8_t quorum = 0;
    std::array<uint32_t, kMaxVoters> confirmed{};
    uint8_t confirmed_count = 0;
};

// The new member of a voter replacement that announced its registry here.
struct ReplacementActivated {
    uint32_t node_id = 0;
    bool present = false;
    uint64_t configuration_id = 0;
};

}  // namespace qv
