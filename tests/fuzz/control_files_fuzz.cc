// The text control files of a data directory (identity, JOIN, PENDING-OP)
// and the replacement command a stop sign carries.
#include "engine/store/database_id.h"
#include "engine/store/identity_file_format.h"
#include "engine/store/join_file_format.h"
#include "engine/store/pending_operation_format.h"
#include "engine/store/replacement_command_format.h"
#include "tests/consensus/value_samples.h"
#include "tests/fuzz/fuzz_target.h"
#include "util/hex.h"

namespace qv::fuzz {

namespace {

// These are the selector values for the first input byte; tag_count is the number of decoders and
// serves as the modulus in fuzz_one.
enum Tag : uint8_t { identity = 0, join = 1, pending_operation = 2, replace_command = 3, tag_count };

void fuzz_identity(std::span<const uint8_t> input) {
    auto id = decode_identity(input);
    if (!id) return;
    // Compares decoded identities, not text, so input that spells an identity differently from the
    // encoder still passes if both decode equal.
    auto again = decode_identity(to_bytes(encode_identity(*id)));
    require(again && *again == *id, "identity");
}

// Nothing in the system writes JOIN: the file is rebuilt from its keys here.
std::string join_text(const JoinDescriptor& j) {
    // Writes the format line as 1 whatever the input held, then the three keys in a fixed order
    // with the registry digest in hex.
    return "format=1\ndatabase_id=" + database_id_text(j.database_id) +
           "\nconfiguration_id=" + std::to_string(j.configuration_id) +
           "\nregistry_digest=" + hex_bytes_in_order(j.registry_digest) + "\n";
}

void fuzz_join(std::span<const uint8_t> input) {
    auto j = decode_join_descriptor(input);
    if (!j) return;
    auto again = decode_join_descriptor(to_bytes(join_text(*j)));
    require(again && *again == *j, "JOIN");
}

void fuzz_pending_operation(std::span<const uint8_t> input) {
    auto op = decode_pending_operation(input);
    if (!op) return;
    // The encoder returns an optional, so a decoded operation whose args or phase it refuses
    // aborts the run.
    auto text = encode_pending_operation(op->args, op->phase);
    require(text.has_value(), "PENDING-OP encodes");
    auto again = decode_pending_operation(to_bytes(*text));
    require(again && *again == *op, "PENDING-OP");
}

void fuzz_replace_command(std::span<const uint8_t> input) {
    auto command = parse_replace_command(as_text(input));
    if (!command) return;
    // Only these four fields come from the parsed command; the registry digest is passed to the
    // formatter on its own, and the other fields keep their defaults.
    ReplacementArgs args;
    args.operation_id = command->operation_id;
    args.old_node_id = command->old_node_id;
    args.new_node_id = command->new_node_id;
    args.endpoint = command->endpoint;
    auto text = format_replacement_command(command->registry_digest, args);
    require(text.has_value(), "replacement command formats");
    auto again = parse_replace_command(*text);
    require(again && *again == *command, "replacement command");
}

// These are the arguments shared by the PENDING-OP seed and the replacement command seed.
ReplacementArgs sample_args() {
    ReplacementArgs args;
    args.operation_id = 0x0123456789abcdefull;
    args.expected_configuration_id = 6;
    args.old_node_id = 2;
    args.new_node_id = 9;
    args.endpoint = "[::1]:7401";
    return args;
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    // An empty input has no selector byte, so it is skipped.
    if (input.empty()) return;
    std::span<const uint8_t> rest = input.subspan(1);
    // Any selector byte picks a decoder by remainder; for example, 6 % 4 = 2 picks PENDING-OP, and
    // the default case takes replace_command.
    switch (input[0] % tag_count) {
        case identity: return fuzz_identity(rest);
        case join: return fuzz_join(rest);
        case pending_operation: return fuzz_pending_operation(rest);
        default: return fuzz_replace_command(rest);
    }
}

std::vector<Bytes> seed_inputs() {
    DatabaseId db{};
    // Fills the database id with 0x61, 0x62, and so on, one byte per position.
    for (size_t i = 0; i < db.size(); i++) db[i] = uint8_t(0x61 + i);
    NodeIdentity id;
    id.database_id = db;
    id.configuration_id = 6;
    id.node_id = 3;
    id.role = NodeRole::Witness;
    JoinDescriptor j;
    j.database_id = db;
    j.configuration_id = 7;
    j.registry_digest = test::digest_filled(0xa0);
    ReplacementArgs args = sample_args();
    // Each seed carries its tag in front, so fuzz_one routes it to the decoder it was built for.
    return {tagged(identity, to_bytes(encode_identity(id))),
            tagged(join, to_bytes(join_text(j))),
            tagged(pending_operation, to_bytes(encode_pending_operation(args, PendingPhase::Proposed).value())),
            tagged(replace_command, to_bytes(format_replacement_command(test::digest_filled(0xa0), args).value()))};
}

}  // namespace qv::fuzz
