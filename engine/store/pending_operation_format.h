// The `PENDING-OP` file: a voter replacement this node started and has not
// finished. Written exactly as
//   format=1\noperation_id=<u64>\nexpected_configuration_id=<u64>\n
//   old_node_id=<u32>\nnew_node_id=<u32>\nendpoint=<endpoint>\nphase=<phase>\n
// with phase "prepared" or "proposed".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/store/replacement_command_format.h"
#include "util/result.h"

namespace qv {

enum class PendingPhase : uint8_t { Prepared = 0, Proposed = 1 };

struct PendingOperation {
    ReplacementArgs args;
    PendingPhase phase = PendingPhase::Prepared;

    friend bool operator==(const PendingOperation&, const PendingOperation&) = default;
};

// "prepared" or "proposed", exactly; nothing for any other text.
std::optional<PendingPhase> parse_pending_phase(std::string_view text);
std::string_view pending_phase_name(PendingPhase phase);

// InvalidEndpoint unless the endpoint is 1 to 64 bytes of 0x21..0x7E with a
// ':': checked here so no endpoint can ever add a line to the file.
Result<std::string> encode_pending_operation(const ReplacementArgs& args, PendingPhase phase);

// CorruptPendingOperation for a missing key, another format or any value
// that does not parse.
Result<PendingOperation> decode_pending_operation(std::span<const uint8_t> bytes);

}  // namespace qv
