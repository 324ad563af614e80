/*
 * Writes and reads the text of a replacement command carried by a stop sign.
 * format_replacement_command joins the tag, the registry digest, the replacement's ids and its
 * endpoint with single spaces. parse_replace_command splits such text back into exactly those six
 * fields.
 */
#include "engine/store/replacement_command_format.h"

#include <array>

#include "engine/store/endpoint.h"
#include "engine/store/text_fields.h"
#include "util/hex.h"

namespace qv {

Result<std::string> format_replacement_command(const Digest& registry_digest,
                                               const ReplacementArgs& args) {
    // Applying here the same endpoint test that the reader applies means every command written can
    // be parsed back.
    if (!endpoint_text_valid(args.endpoint)) return fail(Error::InvalidEndpoint);
    std::string s(kReplaceCommandTag);
    s += ' ';
    s += hex_bytes_in_order(registry_digest);
    s += ' ';
    s += hex_u64(args.operation_id);
    s += ' ';
    // hex_u64 gives 16 digits, and the top 8 are zeros for a 32-bit id, so the last 8 are kept:
    // node 5 becomes "00000005".
    s += hex_u64(args.old_node_id).substr(8);
    s += ' ';
    s += hex_u64(args.new_node_id).substr(8);
    s += ' ';
    s += args.endpoint;
    return s;
}

Result<ReplaceCommand> parse_replace_command(std::string_view text) {
    constexpr size_t kFields = 6;
    std::array<std::string_view, kFields> tokens;
    size_t count = 0;
    while (true) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (text.empty()) break;
        // A seventh token fails at once, before the fixed six-slot array could overflow.
        if (count == kFields) return fail(Error::CorruptStopSign);
        size_t end = text.find(' ');
        tokens[count++] = text.substr(0, end);
        // The rest of the text keeps its leading space, which the next pass of the loop strips.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    if (count != kFields || tokens[0] != kReplaceCommandTag) return fail(Error::CorruptStopSign);

    ReplaceCommand cmd;
    auto op = parse_hex_u64_either_case(tokens[2]);
    auto old_node = parse_hex_u32_either_case(tokens[3]);
    auto new_node = parse_hex_u32_either_case(tokens[4]);
    if (!parse_hex_bytes_either_case(tokens[1], cmd.registry_digest) || !op || !old_node ||
        !new_node || !endpoint_text_valid(tokens[5])) {
        return fail(Error::CorruptStopSign);
    }
    cmd.operation_id = *op;
    cmd.old_node_id = *old_node;
    cmd.new_node_id = *new_node;
    cmd.endpoint = tokens[5];
    return cmd;
}

}  // namespace qv
