// The replacement command: the text a stop sign carries through consensus
// when a voter is replaced. Single-space-separated fields:
//   "qv3" <registry digest, 64 hex> <operation id, 16 hex> <old node, 8 hex>
//   <new node, 8 hex> <new node's endpoint>
// Written in lower case; read in either case, with runs of spaces accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr std::string_view kReplaceCommandTag = "qv3";
inline constexpr size_t kMaxReplaceCommandLength = 168;

// The arguments of one voter replacement, as an operator gives them.
struct ReplacementArgs {
    uint64_t operation_id = 0;
    uint64_t expected_configuration_id = 0;
    uint32_t old_node_id = 0;
    uint32_t new_node_id = 0;
    std::string endpoint;

    friend bool operator==(const ReplacementArgs&, const ReplacementArgs&) = default;
};

struct ReplaceCommand {
    Digest registry_digest{};
    uint64_t operation_id = 0;
    uint32_t old_node_id = 0;
    uint32_t new_node_id = 0;
    std::string endpoint;

    friend bool operator==(const ReplaceCommand&, const ReplaceCommand&) = default;
};

// InvalidEndpoint for an endpoint the reader would refuse: a command that no
// member can parse would stop every member at its next open.
Result<std::string> format_replacement_command(const Digest& registry_digest,
                                               const ReplacementArgs& args);

// CorruptStopSign for anything but exactly the six fields above.
Result<ReplaceCommand> parse_replace_command(std::string_view text);

}  // namespace qv
