// The registry side of a voter replacement: looking an operation up in the
// registry's replacement history, checking its arguments against the
// decided membership, and deriving the next registry. Pure: every member
// recomputes the same next registry from the same stop sign.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/store/registry.h"
#include "engine/store/replacement_command_format.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

// SHA-256 of the fixed 20-byte label, the operation id, the expected
// configuration id, the old and new node ids (little-endian) and the
// endpoint bytes: what a history entry keeps of its arguments.
Digest replacement_digest(const ReplacementArgs& args);

bool same_replacement_args(const ReplacementArgs& a, const ReplacementArgs& b);

// Members whose role votes (data-voter or witness).
uint16_t count_registry_voters(const Registry& registry);

// Whether the transport can dial the endpoint as it stands: split at its
// last colon, an IP literal before it and a decimal port 1..65535 after it,
// within the byte rules of a registry endpoint. An endpoint that fails here
// would end every member at the rebuild that follows the stop sign.
bool replacement_endpoint_dialable(std::string_view endpoint);

struct HistoryLookup {
    bool found = false;
    uint64_t resulting_configuration_id = 0;
};

// Found (with the configuration the operation produced) when the history
// holds the operation with these very arguments; otherwise every check a
// new replacement must pass: OperationConflict, OperationIdExhausted,
// OperationHistoryExpired, StaleConfiguration, UnknownVoter,
// NodeIdExhausted, NodeIdNotFresh, InvalidEndpoint, EndpointInUse,
// TooFewVoters, ConfigurationIdExhausted.
Result<HistoryLookup> find_replacement_in_history(const Registry& registry, const ReplacementArgs& args);

// The registry of the next configuration: the old voter's place taken by
// the new node at its endpoint, the allocation fence at the new node, and
// the operation appended to the history ring (the oldest entry dropped when
// it is full). OperationConflict when the history already holds the
// operation; InvalidEndpoint; validate_registry's error.
Result<Registry> apply_replacement_to_registry(const Registry& registry, const ReplacementArgs& args);

}  // namespace qv
