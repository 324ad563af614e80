/*
 * Turns ballots and Paxos values into one fixed byte form and back, so that accepted input
 * re-encodes to the same bytes. A command is a tag byte and a zeroed 153-byte block: fill_block
 * writes each kind's fields at fixed offsets, and read_block reads them back from the same
 * offsets. decode_paxos_value switches on the tag. decode_stop_sign and decode_command check
 * bounds, ids, policy and zero padding before they build a value. A stop sign has variable length:
 * 13 fixed bytes, then 4 per voter, then its metadata.
 */
#include "engine/consensus/value_format.h"

#include <cstring>

#include "engine/consensus/core_fatal.h"

namespace qv {

namespace {

constexpr uint8_t kTagCommand = 0x00;
constexpr uint8_t kTagStop = 0x01;
// Any kind byte above this is refused in decode_command before it is cast to CommandKind.
constexpr uint8_t kMaxCommandKind = 5;

// Command block offsets (byte 0 is the kind).
namespace write_at {
// Write fields fill the whole block: database_id spans 1..17, the three digests span 32 bytes each
// (41..73, 73..105, 105..137), and page_count ends at 153, which is kCommandBlockBytes.
constexpr size_t database_id = 1, batch_id = 17, base_slot = 33, base_chain = 41,
                 result_chain = 73, payload_digest = 105, payload_length = 137,
                 range_count = 145, page_count = 149, end = 153;
}
namespace pair_at {
// Two u64s at 1..9 and 9..17, so bytes 17..152 must be zero.
constexpr size_t first = 1, second = 9, end = 17;
}
namespace trim_at {
// The digests are 32 bytes (9..41), and the policy is the single byte 49, so the kind's fields end
// at 50.
constexpr size_t trim_slot = 1, anchor_digest = 9, configuration_id = 41, policy = 49, end = 50;
}
namespace pin_add_at {
// The two u32 fields take 4 bytes each, 9..13 and 61..65, between the u64 and digest fields.
constexpr size_t pin_id = 1, half_b = 9, pinned_slot = 13, pin_digest = 21, word_a = 53,
                 half_c = 61, end = 65;
}
namespace pin_remove_at {
constexpr size_t pin_id = 1, end = 9;
}

// End of the kind's last field inside the block; bytes from here on are zero.
size_t block_end(CommandKind kind) {
    switch (kind) {
        case CommandKind::noop: return 1;
        case CommandKind::write: return write_at::end;
        case CommandKind::pair: return pair_at::end;
        case CommandKind::trim: return trim_at::end;
        case CommandKind::pin_add: return pin_add_at::end;
        case CommandKind::pin_remove: return pin_remove_at::end;
    }
    // Reached only for a kind outside the listed cases; it is treated like noop, whose fields are
    // the kind byte alone.
    return 1;
}

void put_digest(uint8_t* p, const Digest& d) { std::memcpy(p, d.data(), d.size()); }
Digest get_digest(const uint8_t* p) {
    Digest d;
    std::memcpy(d.data(), p, d.size());
    return d;
}

void fill_block(const Command& c, uint8_t* b) {
    // The kind byte is written for every kind, including noop, whose block is otherwise all zero.
    b[0] = uint8_t(c.kind);
    switch (c.kind) {
        case CommandKind::noop:
            break;
        case CommandKind::write: {
            const WriteEntry& e = c.write;
            std::memcpy(b + write_at::database_id, e.database_id.data(), 16);
            std::memcpy(b + write_at::batch_id, e.batch_id.data(), 16);
            put_u64(b + write_at::base_slot, e.base_slot);
            put_digest(b + write_at::base_chain, e.base_chain);
            put_digest(b + write_at::result_chain, e.result_chain);
            put_digest(b + write_at::payload_digest, e.payload_digest);
            put_u64(b + write_at::payload_length, e.payload_length);
            put_u32(b + write_at::range_count, e.range_count);
            put_u32(b + write_at::page_count, e.page_count);
            break;
        }
        case CommandKind::pair:
            put_u64(b + pair_at::first, c.pair.first);
            put_u64(b + pair_at::second, c.pair.second);
            break;
        case CommandKind::trim:
            put_u64(b + trim_at::trim_slot, c.trim.trim_slot);
            put_digest(b + trim_at::anchor_digest, c.trim.anchor_digest);
            put_u64(b + trim_at::configuration_id, c.trim.configuration_id);
            b[trim_at::policy] = c.trim.policy;
            break;
        case CommandKind::pin_add:
            put_u64(b + pin_add_at::pin_id, c.pin_add.pin_id);
            put_u32(b + pin_add_at::half_b, c.pin_add.half_b);
            put_u64(b + pin_add_at::pinned_slot, c.pin_add.pinned_slot);
            put_digest(b + pin_add_at::pin_digest, c.pin_add.pin_digest);
            put_u64(b + pin_add_at::word_a, c.pin_add.word_a);
            put_u32(b + pin_add_at::half_c, c.pin_add.half_c);
            break;
        case CommandKind::pin_remove:
            put_u64(b + pin_remove_at::pin_id, c.pin_remove.pin_id);
            break;
    }
}

Command read_block(const uint8_t* b) {
    Command c;
    // The kind byte is cast unchecked; decode_command has already refused bytes above
    // kMaxCommandKind.
    c.kind = CommandKind(b[0]);
    switch (c.kind) {
        case CommandKind::noop:
            break;
        case CommandKind::write: {
            WriteEntry& e = c.write;
            std::memcpy(e.database_id.data(), b + write_at::database_id, 16);
            std::memcpy(e.batch_id.data(), b + write_at::batch_id, 16);
            e.base_slot = get_u64(b + write_at::base_slot);
            e.base_chain = get_digest(b + write_at::base_chain);
            e.result_chain = get_digest(b + write_at::result_chain);
            e.payload_digest = get_digest(b + write_at::payload_digest);
            e.payload_length = get_u64(b + write_at::payload_length);
            e.range_count = get_u32(b + write_at::range_count);
            e.page_count = get_u32(b + write_at::page_count);
            break;
        }
        case CommandKind::pair:
            c.pair.first = get_u64(b + pair_at::first);
            c.pair.second = get_u64(b + pair_at::second);
            break;
        case CommandKind::trim:
            c.trim.trim_slot = get_u64(b + trim_at::trim_slot);
            c.trim.anchor_digest = get_digest(b + trim_at::anchor_digest);
            c.trim.configuration_id = get_u64(b + trim_at::configuration_id);
            c.trim.policy = b[trim_at::policy];
            break;
        case CommandKind::pin_add:
            c.pin_add.pin_id = get_u64(b + pin_add_at::pin_id);
            c.pin_add.half_b = get_u32(b + pin_add_at::half_b);
            c.pin_add.pinned_slot = get_u64(b + pin_add_at::pinned_slot);
            c.pin_add.pin_digest = get_digest(b + pin_add_at::pin_digest);
            c.pin_add.word_a = get_u64(b + pin_add_at::word_a);
            c.pin_add.half_c = get_u32(b + pin_add_at::half_c);
            break;
        case CommandKind::pin_remove:
            c.pin_remove.pin_id = get_u64(b + pin_remove_at::pin_id);
            break;
    }
    return c;
}

Result<PaxosValue> decode_stop_sign(ByteReader& r) {
    StopSign s;
    s.next_configuration_id = r.u64();
    s.member_count = r.u16();
    if (!r.ok()) return fail(Error::TruncatedRecord);
    // The count is bounded before the loop, so voter_ids is indexed only below kMaxStopSignVoters.
    if (s.member_count < 1 || s.member_count > kMaxStopSignVoters) return fail(Error::InvalidStopSign);
    for (uint16_t i = 0; i < s.member_count; i++) s.voter_ids[i] = r.u32();
    s.metadata_length = r.u16();
    // A single ok() check covers all voter reads and the metadata length.
    if (!r.ok()) return fail(Error::TruncatedRecord);
    // The length is bounded before the copy into the fixed metadata buffer.
    if (s.metadata_length > kMaxStopSignMetadata) return fail(Error::InvalidStopSign);
    r.copy(s.metadata.data(), s.metadata_length);
    if (!r.ok()) return fail(Error::TruncatedRecord);
    // Content checks run only after every read succeeded. Id zero and duplicate voters are
    // refused; with at most 9 voters, the pairwise loop makes at most 36 comparisons.
    if (s.next_configuration_id == 0) return fail(Error::InvalidStopSign);
    for (uint16_t i = 0; i < s.member_count; i++) {
        if (s.voter_ids[i] == 0) return fail(Error::InvalidStopSign);
        for (uint16_t j = 0; j < i; j++)
            if (s.voter_ids[j] == s.voter_ids[i]) return fail(Error::InvalidStopSign);
    }
    return make_stop_value(s);
}

Result<PaxosValue> decode_command(ByteReader& r) {
    // The whole block must be present before the span is taken, so a short record reports
    // TruncatedRecord.
    if (r.remaining() < kCommandBlockBytes) return fail(Error::TruncatedRecord);
    std::span<const uint8_t> block = r.bytes(kCommandBlockBytes);
    const uint8_t* b = block.data();
    if (b[0] > kMaxCommandKind) return fail(Error::InvalidTag);
    CommandKind kind = CommandKind(b[0]);
    // Only policy 0 is accepted, because the policy byte is carried verbatim.
    if (kind == CommandKind::trim && b[trim_at::policy] != 0) return fail(Error::InvalidPolicy);
    // Bytes past the kind's fields must be zero. For pair, bytes 17..152 are checked; for write,
    // block_end is 153 and the loop does nothing.
    for (size_t i = block_end(kind); i < kCommandBlockBytes; i++)
        if (b[i] != 0) return fail(Error::NonCanonicalPadding);
    return make_command_value(read_block(b));
}

}  // namespace

void encode_ballot(const Ballot& ballot, ByteWriter& w) {
    // 8 + 4 + 4 = 16 bytes, which matches kBallotBytes.
    w.u64(ballot.round);
    w.u32(ballot.priority);
    w.u32(ballot.node);
}

Result<Ballot> decode_ballot(ByteReader& r) {
    Ballot b;
    b.round = r.u64();
    b.priority = r.u32();
    b.node = r.u32();
    // One check after all three reads; a short reader gives TruncatedRecord, not a partial ballot.
    if (!r.ok()) return fail(Error::TruncatedRecord);
    return b;
}

size_t encoded_value_length(const PaxosValue& value) {
    // Every command encodes to the same 154 bytes, whatever its kind.
    if (!value.is_stop()) return kCommandValueBytes;
    // Example: 3 voters and 10 metadata bytes give 13 + 12 + 10 = 35.
    return kStopSignFixedBytes + 4 * size_t(value.stop.member_count) + value.stop.metadata_length;
}

void encode_paxos_value(const PaxosValue& value, ByteWriter& w) {
    if (value.is_stop()) {
        const StopSign& s = value.stop;
        // These are the same bounds the decoder enforces and the fixed arrays allow.
        if (s.member_count > kMaxStopSignVoters || s.metadata_length > kMaxStopSignMetadata)
            paxos_fatal("paxos: broken invariant: stop sign out of bounds");
        w.u8(kTagStop);
        w.u64(s.next_configuration_id);
        w.u16(s.member_count);
        for (uint16_t i = 0; i < s.member_count; i++) w.u32(s.voter_ids[i]);
        w.u16(s.metadata_length);
        w.bytes(std::span<const uint8_t>(s.metadata.data(), s.metadata_length));
        return;
    }
    // Zero-initialised so every byte past the kind's fields is zero, as decode_command's padding
    // check requires.
    uint8_t block[kCommandBlockBytes] = {};
    fill_block(value.command, block);
    w.u8(kTagCommand);
    w.bytes(std::span<const uint8_t>(block, sizeof block));
}

Result<PaxosValue> decode_paxos_value(ByteReader& r) {
    // An empty reader fails before any tag is read.
    if (r.remaining() == 0) return fail(Error::TruncatedRecord);
    uint8_t tag = r.u8();
    if (tag == kTagStop) return decode_stop_sign(r);
    if (tag == kTagCommand) return decode_command(r);
    // Any tag other than 0x00 or 0x01 ends here.
    return fail(Error::InvalidEntryTag);
}

}  // namespace qv
