// The values a consensus slot can hold, and the ballots that order proposals.
// Encodings live in value_format.h; this header is the in-memory vocabulary
// shared by the core, the journal, the pump and the peer side.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "engine/consensus/ids.h"
#include "util/hash.h"

namespace qv {

inline constexpr uint16_t kMaxStopSignVoters = 9;
inline constexpr uint16_t kMaxStopSignMetadata = 512;

// Ordered lexicographically: round, then priority, then node. The all-zero
// ballot is the lowest and stands for "no ballot".
struct Ballot {
    uint64_t round = 0;
    uint32_t priority = 0;
    uint32_t node = 0;

    friend auto operator<=>(const Ballot&, const Ballot&) = default;
    bool is_zero() const { return round == 0 && priority == 0 && node == 0; }
};

// The newest adopted trim decision: the slot that decided it, the slot the
// log is trimmed to, and the anchor digest at that slot.
struct TrimMarker {
    uint64_t decision_slot = 0;
    uint64_t trim_slot = 0;
    Digest anchor_digest{};

    friend bool operator==(const TrimMarker&, const TrimMarker&) = default;
};

// Ends a configuration and names the voters of the next one.
struct StopSign {
    uint64_t next_configuration_id = 0;
    std::array<uint32_t, kMaxStopSignVoters> voter_ids{};  // zero past member_count
    uint16_t member_count = 0;
    uint16_t metadata_length = 0;
    std::array<uint8_t, kMaxStopSignMetadata> metadata{};  // zero past metadata_length
};

enum class CommandKind : uint8_t {
    noop = 0,
    write = 1,
    pair = 2,
    trim = 3,
    pin_add = 4,
    pin_remove = 5,
};


struct WriteEntry {
    DatabaseId database_id{};
    BatchId batch_id{};
    uint64_t base_slot = 0;
    uint64_t payload_length = 0;
    uint32_t range_count = 0;
    uint32_t page_count = 0;
    Digest base_chain{};
    Digest result_chain{};
    Digest payload_digest{};
};

struct PairCommand {
    uint64_t first = 0;
    uint64_t second = 0;
};

struct TrimCommand {
    uint64_t trim_slot = 0;
    uint64_t configuration_id = 0;
    Digest anchor_digest{};
    uint8_t policy = 0;  // always 0
};

struct PinAddCommand {
    uint64_t pin_id = 0;
    uint64_t pinned_slot = 0;
    uint64_t word_a = 0;
    uint32_t half_b = 0;
    uint32_t half_c = 0;
    Digest pin_digest{};
};

struct PinRemoveCommand {
    uint64_t pin_id = 0;
};

// Only the body of `kind` is meaningful; the others stay zero.
struct Command {
    CommandKind kind = CommandKind::noop;
    union {
        WriteEntry write;
        PairCommand pair;
        TrimCommand trim;
        PinAddCommand pin_add;
        PinRemoveCommand pin_remove;
    };
    Command() : write{} {}
};

enum class ValueTag : uint8_t { command = 0, stop = 1 };

// A stop sign or a command. Sized for the larger member (a stop sign with a
// full metadata block); trivially copyable so windows and outputs hold it by
// value.
struct PaxosValue {
    ValueTag tag = ValueTag::command;
    union {
        StopSign stop;
        Command command;
    };
    PaxosValue() : stop{} {}

    bool is_stop() const { return tag == ValueTag::stop; }
    bool is_command(CommandKind k) const { return tag == ValueTag::command && command.kind == k; }
};

PaxosValue make_noop_value();
PaxosValue make_command_value(const Command& command);
PaxosValue make_write_value(const WriteEntry& entry);
PaxosValue make_stop_value(const StopSign& stop);

// Same member and equal encodings (all nine id slots and all metadata bytes
// for a stop sign; kind and that kind's fields for a command).
bool paxos_value_equal(const PaxosValue& a, const PaxosValue& b);

}  // namespace qv
