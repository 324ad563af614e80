/*
 * Encodes and decodes the PENDING-OP text, one key=value per line with format=1 first and each
 * number in decimal. Decoding looks up each key by name through find_key_value. It reports
 * CorruptPendingOperation for a missing key, another format, an unparsable number, an unknown
 * phase or an invalid endpoint.
 */
#include "engine/store/pending_operation_format.h"

#include "engine/store/endpoint.h"
#include "engine/store/text_fields.h"

namespace qv {

std::optional<PendingPhase> parse_pending_phase(std::string_view text) {
    if (text == "prepared") return PendingPhase::Prepared;
    if (text == "proposed") return PendingPhase::Proposed;
    return std::nullopt;
}

std::string_view pending_phase_name(PendingPhase phase) {
    // Any phase other than Proposed prints as prepared; parse_pending_phase reads both names back.
    return phase == PendingPhase::Proposed ? "proposed" : "prepared";
}

Result<std::string> encode_pending_operation(const ReplacementArgs& args, PendingPhase phase) {
    // The endpoint is checked before any text is built, so an invalid one yields no file content
    // at all.
    if (!endpoint_text_valid(args.endpoint)) return fail(Error::InvalidEndpoint);
    // For operation 5, configuration 3, nodes 1 and 2, endpoint h:1 and phase prepared, this
    // builds seven lines ending in phase=prepared and a final newline.
    std::string s = "format=1";
    s += "\noperation_id=" + std::to_string(args.operation_id);
    s += "\nexpected_configuration_id=" + std::to_string(args.expected_configuration_id);
    s += "\nold_node_id=" + std::to_string(args.old_node_id);
    s += "\nnew_node_id=" + std::to_string(args.new_node_id);
    s += "\nendpoint=" + args.endpoint;
    s += "\nphase=";
    s += pending_phase_name(phase);
    s += "\n";
    return s;
}

Result<PendingOperation> decode_pending_operation(std::span<const uint8_t> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto format = find_key_value(text, "format");
    auto operation_id = find_key_value(text, "operation_id");
    auto expected = find_key_value(text, "expected_configuration_id");
    auto old_node = find_key_value(text, "old_node_id");
    auto new_node = find_key_value(text, "new_node_id");
    auto endpoint = find_key_value(text, "endpoint");
    auto phase = find_key_value(text, "phase");
    // All seven keys must be present and the format exactly 1 before any value is parsed.
    if (!format || *format != "1" || !operation_id || !expected || !old_node || !new_node ||
        !endpoint || !phase) {
        return fail(Error::CorruptPendingOperation);
    }
    auto op = parse_decimal_u64(*operation_id);
    auto exp = parse_decimal_u64(*expected);
    // Node ids go through the 32-bit parser, so a value above 4294967295 fails the decode; the two
    // operation fields take 64 bits.
    auto old_id = parse_decimal_u32(*old_node);
    auto new_id = parse_decimal_u32(*new_node);
    auto ph = parse_pending_phase(*phase);
    // The endpoint is checked again on read, so a file edited by hand cannot carry an endpoint
    // that write_pending_operation would refuse.
    if (!op || !exp || !old_id || !new_id || !ph || !endpoint_text_valid(*endpoint)) {
        return fail(Error::CorruptPendingOperation);
    }
    // The endpoint view points into the caller's bytes, so it is copied into an owned string.
    return PendingOperation{{*op, *exp, *old_id, *new_id, std::string(*endpoint)}, *ph};
}

}  // namespace qv
