// Sample values shared by the consensus tests: one of every command kind and
// stop signs at the edges of their bounds.
#pragma once

#include <string>
#include <vector>

#include "engine/consensus/paxos_value.h"

namespace qv::test {

// The name is the value's kind and, for stop signs, also its voter and metadata counts, such as
// "stop_9v_512m".
struct NamedValue {
    std::string name;
    PaxosValue value;
};

// Byte i is first + i, cast back to a byte so it wraps past 0xff; digest_filled(0x40) starts 0x40,
// 0x41, 0x42 and so on.
inline Digest digest_filled(uint8_t first) {
    Digest d;
    for (size_t i = 0; i < d.size(); i++) d[i] = uint8_t(first + i);
    return d;
}

// Only the two ids, base_slot and the payload digest depend on seed, so entries built with
// different seeds differ in just those fields. With seed 0 the database id bytes run 0x10 to 0x1f
// and the batch id bytes 0x30 to 0x3f, one byte per index for the first 16 bytes.
inline WriteEntry sample_write_entry(uint8_t seed = 0) {
    WriteEntry e;
    for (size_t i = 0; i < 16; i++) {
        e.database_id[i] = uint8_t(0x10 + i + seed);
        e.batch_id[i] = uint8_t(0x30 + i + seed);
    }
    e.base_slot = 0x0102030405060708ull + seed;
    e.payload_length = 0x1112131415161718ull;
    e.range_count = 0x21222324;
    e.page_count = 0x31323334;
    e.base_chain = digest_filled(0x40);
    e.result_chain = digest_filled(0x60);
    e.payload_digest = digest_filled(uint8_t(0x80 + seed));
    return e;
}

// voters and metadata must not exceed the capacity of voter_ids and metadata. Voter i gets id 100
// + i. Metadata byte i is i * 7 + 1 truncated to a byte, so byte 40 holds 281 - 256 = 25.
inline StopSign sample_stop(uint16_t voters, uint16_t metadata) {
    StopSign s;
    s.next_configuration_id = 0x0a0b0c0d0e0f1011ull;
    s.member_count = voters;
    for (uint16_t i = 0; i < voters; i++) s.voter_ids[i] = 100 + i;
    s.metadata_length = metadata;
    for (uint16_t i = 0; i < metadata; i++) s.metadata[i] = uint8_t(i * 7 + 1);
    return s;
}

inline std::vector<NamedValue> sample_values() {
    std::vector<NamedValue> out;
    out.push_back({"noop", make_noop_value()});
    out.push_back({"write", make_write_value(sample_write_entry())});
    Command pair;
    pair.kind = CommandKind::pair;
    pair.pair = {0xfedcba9876543210ull, 42};
    out.push_back({"pair", make_command_value(pair)});
    Command trim;
    trim.kind = CommandKind::trim;
    trim.trim = {5000, 3, digest_filled(0xa0), 0};
    out.push_back({"trim", make_command_value(trim)});
    Command pin;
    pin.kind = CommandKind::pin_add;
    pin.pin_add = {7, 900, 0x5555aaaa5555aaaaull, 0xdeadbeef, 0xfeedface, digest_filled(0xc0)};
    out.push_back({"pin_add", make_command_value(pin)});
    Command unpin;
    unpin.kind = CommandKind::pin_remove;
    // All 64 bits are set, the largest value the field can hold.
    unpin.pin_remove = {0xffffffffffffffffull};
    out.push_back({"pin_remove", make_command_value(unpin)});
    // The stop signs cross 1 and 9 voters with 0 and 512 metadata bytes. That adds four stop signs
    // to the six command values, ten in all.
    for (uint16_t voters : {uint16_t(1), uint16_t(9)})
        for (uint16_t meta : {uint16_t(0), uint16_t(512)})
            out.push_back({"stop_" + std::to_string(voters) + "v_" + std::to_string(meta) + "m",
                           make_stop_value(sample_stop(voters, meta))});
    return out;
}

}  // namespace qv::test
