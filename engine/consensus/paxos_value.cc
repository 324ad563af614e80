/*
 * Builds slot values and compares them. Each constructor sets the tag and the matching union
 * member over a value that starts zeroed. Equality first requires the same tag, then compares the
 * stop sign or the command field by field, looking only at the fields of the command's kind.
 */
#include "engine/consensus/paxos_value.h"


namespace qv {

// A no-op is a default Command: kind noop, with the write body zeroed by Command's constructor.
PaxosValue make_noop_value() { return make_command_value(Command{}); }

PaxosValue make_command_value(const Command& command) {
    PaxosValue v;
    v.tag = ValueTag::command;
    v.command = command;
    return v;
}

PaxosValue make_write_value(const WriteEntry& entry) {
    Command c;
    c.kind = CommandKind::write;
    c.write = entry;
    return make_command_value(c);
}

PaxosValue make_stop_value(const StopSign& stop) {
    PaxosValue v;
    v.tag = ValueTag::stop;
    v.stop = stop;
    return v;
}

namespace {

// Compares every voter id and metadata byte, not just the first member_count and metadata_length.
// Two signs that differ only past those counts are therefore unequal.
bool stop_equal(const StopSign& a, const StopSign& b) {
    return a.next_configuration_id == b.next_configuration_id && a.voter_ids == b.voter_ids &&
           a.member_count == b.member_count && a.metadata_length == b.metadata_length &&
           a.metadata == b.metadata;
}

bool write_equal(const WriteEntry& a, const WriteEntry& b) {
    return a.database_id == b.database_id && a.batch_id == b.batch_id &&
           a.base_slot == b.base_slot && a.payload_length == b.payload_length &&
           a.range_count == b.range_count && a.page_count == b.page_count &&
           a.base_chain == b.base_chain && a.result_chain == b.result_chain &&
           a.payload_digest == b.payload_digest;
}

bool command_equal(const Command& a, const Command& b) {
    if (a.kind != b.kind) return false;
    // The kinds match at this point, so a's kind alone picks which union body both sides are read
    // through.
    switch (a.kind) {
        case CommandKind::noop:
            return true;
        case CommandKind::write:
            return write_equal(a.write, b.write);
        case CommandKind::pair:
            return a.pair.first == b.pair.first && a.pair.second == b.pair.second;
        case CommandKind::trim:
            return a.trim.trim_slot == b.trim.trim_slot &&
                   a.trim.configuration_id == b.trim.configuration_id &&
                   a.trim.anchor_digest == b.trim.anchor_digest && a.trim.policy == b.trim.policy;
        case CommandKind::pin_add:
            return a.pin_add.pin_id == b.pin_add.pin_id &&
                   a.pin_add.pinned_slot == b.pin_add.pinned_slot &&
                   a.pin_add.word_a == b.pin_add.word_a && a.pin_add.half_b == b.pin_add.half_b &&
                   a.pin_add.half_c == b.pin_add.half_c &&
                   a.pin_add.pin_digest == b.pin_add.pin_digest;
        case CommandKind::pin_remove:
            return a.pin_remove.pin_id == b.pin_remove.pin_id;
    }
    // Reached only when kind holds a value outside the enumerators; such a command equals nothing,
    // not even itself.
    return false;
}

}  // namespace

bool paxos_value_equal(const PaxosValue& a, const PaxosValue& b) {
    if (a.tag != b.tag) return false;
    return a.is_stop() ? stop_equal(a.stop, b.stop) : command_equal(a.command, b.command);
}

}  // namespace qv
