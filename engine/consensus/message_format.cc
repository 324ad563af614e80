/*
 * Converts consensus messages to and from bytes, and computes the size a message takes on the
 * wire. Each message starts with a 9-byte header: sender, recipient and kind. The body that
 * follows depends on the kind. The encoder writes each body through a ByteWriter, and
 * `decode_body` reads it back field by field in the same order. `encoded_message_length` must
 * agree with those field lists for every kind. Decoding a message must consume every byte given,
 * or the message is refused.
 */
#include "engine/consensus/message_format.h"

#include "engine/consensus/value_format.h"

namespace qv {

namespace {

// Writes the decision slot, the trim slot and then the anchor digest's raw bytes. `decode_body`
// reads these back inline in this order, straight into the marker's fields.
void encode_trim_marker(const TrimMarker& t, ByteWriter& w) {
    w.u64(t.decision_slot);
    w.u64(t.trim_slot);
    w.bytes(t.anchor_digest);
}

// `m.kind` is already in range when this runs. Fixed fields are read one after another, and the
// reader's state is checked where a failure has to be reported.
Status decode_body(ByteReader& r, PaxosMessage& m) {
    switch (m.kind) {
        case MessageKind::prepare: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.from_slot = r.u64();
            break;
        }
        case MessageKind::promise: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.slot = r.u64();
            QV_ASSIGN_OR_RETURN(m.accepted_ballot, decode_ballot(r));
            // Checks the reader before decoding the value, so a body that runs out earlier is
            // reported as TruncatedRecord, not as whatever error the value decoder returns.
            if (!r.ok()) return fail(Error::TruncatedRecord);
            QV_ASSIGN_OR_RETURN(m.value, decode_paxos_value(r));
            break;
        }
        case MessageKind::promise_range: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.trim_marker.decision_slot = r.u64();
            m.trim_marker.trim_slot = r.u64();
            r.copy(m.trim_marker.anchor_digest.data(), m.trim_marker.anchor_digest.size());
            m.decided_slot = r.u64();
            m.from_slot = r.u64();
            m.to_slot = r.u64();
            m.count = r.u32();
            uint8_t more = r.u8();
            if (!r.ok()) return fail(Error::TruncatedRecord);
            // Count 0 is accepted here, while a learn needs at least 1. The flag must be exactly 0
            // or 1, so each bool has one encoding.
            if (more > 1 || m.count > kSlotsPerRange) return fail(Error::MalformedMessage);
            m.more = more == 1;
            break;
        }
        case MessageKind::accept: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.slot = r.u64();
            if (!r.ok()) return fail(Error::TruncatedRecord);
            QV_ASSIGN_OR_RETURN(m.value, decode_paxos_value(r));
            break;
        }
        case MessageKind::accepted: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.slot = r.u64();
            m.decided_slot = r.u64();
            break;
        }
        case MessageKind::commit: {
            m.slot = r.u64();
            if (!r.ok()) return fail(Error::TruncatedRecord);
            QV_ASSIGN_OR_RETURN(m.value, decode_paxos_value(r));
            break;
        }
        case MessageKind::learn: {
            m.from_slot = r.u64();
            m.count = r.u32();
            if (!r.ok()) return fail(Error::TruncatedRecord);
            // Applies only after the read succeeded, so a truncated count is reported as
            // truncation, not as malformed.
            if (m.count < 1 || m.count > kSlotsPerRange) return fail(Error::MalformedMessage);
            break;
        }
        case MessageKind::nack: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            QV_ASSIGN_OR_RETURN(m.promised_ballot, decode_ballot(r));
            m.decided_slot = r.u64();
            break;
        }
        case MessageKind::heartbeat: {
            QV_ASSIGN_OR_RETURN(m.ballot, decode_ballot(r));
            m.decided_slot = r.u64();
            break;
        }
    }
    // Catches truncation for the kinds with only fixed fields, which make no check of their own
    // inside the switch.
    if (!r.ok()) return fail(Error::TruncatedRecord);
    return ok();
}

}  // namespace

// Example sums: prepare is 9 + 24 = 33. promise_range is 9 + 16 (ballot) + 48 (trim marker) + 24
// (three slots) + 4 (count) + 1 (more) = 102. These body sizes imply a 16-byte encoded ballot,
// since prepare's 24 minus its 8-byte slot leaves 16.
size_t encoded_message_length(const PaxosMessage& m) {
    size_t body = 0;
    switch (m.kind) {
        case MessageKind::prepare: body = 24; break;
        case MessageKind::promise: body = 40 + encoded_value_length(m.value); break;
        case MessageKind::promise_range: body = 93; break;
        case MessageKind::accept: body = 24 + encoded_value_length(m.value); break;
        case MessageKind::accepted: body = 32; break;
        case MessageKind::commit: body = 8 + encoded_value_length(m.value); break;
        case MessageKind::learn: body = 12; break;
        case MessageKind::nack: body = 40; break;
        case MessageKind::heartbeat: body = 24; break;
    }
    return kMessageHeaderBytes + body;
}

// The field order in each case must match `decode_body` and the sizes in `encoded_message_length`.
// Changing one without the others breaks the round trip.
void encode_paxos_message(const PaxosMessage& m, ByteWriter& w) {
    w.u32(m.from);
    w.u32(m.to);
    w.u8(uint8_t(m.kind));
    switch (m.kind) {
        case MessageKind::prepare:
            encode_ballot(m.ballot, w);
            w.u64(m.from_slot);
            break;
        case MessageKind::promise:
            encode_ballot(m.ballot, w);
            w.u64(m.slot);
            encode_ballot(m.accepted_ballot, w);
            encode_paxos_value(m.value, w);
            break;
        case MessageKind::promise_range:
            encode_ballot(m.ballot, w);
            encode_trim_marker(m.trim_marker, w);
            w.u64(m.decided_slot);
            w.u64(m.from_slot);
            w.u64(m.to_slot);
            w.u32(m.count);
            w.u8(m.more ? 1 : 0);
            break;
        case MessageKind::accept:
            encode_ballot(m.ballot, w);
            w.u64(m.slot);
            encode_paxos_value(m.value, w);
            break;
        case MessageKind::accepted:
            encode_ballot(m.ballot, w);
            w.u64(m.slot);
            w.u64(m.decided_slot);
            break;
        case MessageKind::commit:
            w.u64(m.slot);
            encode_paxos_value(m.value, w);
            break;
        case MessageKind::learn:
            w.u64(m.from_slot);
            w.u32(m.count);
            break;
        case MessageKind::nack:
            encode_ballot(m.ballot, w);
            encode_ballot(m.promised_ballot, w);
            w.u64(m.decided_slot);
            break;
        case MessageKind::heartbeat:
            encode_ballot(m.ballot, w);
            w.u64(m.decided_slot);
            break;
    }
}

Result<PaxosMessage> decode_paxos_message(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    PaxosMessage m;
    m.from = r.u32();
    m.to = r.u32();
    uint8_t kind = r.u8();
    if (!r.ok()) return fail(Error::TruncatedRecord);
    // Rejects an out-of-range kind before the cast, so the switches only ever see defined kinds.
    if (kind > kMaxMessageKind) return fail(Error::MalformedMessage);
    m.kind = MessageKind(kind);
    QV_TRY(decode_body(r, m));
    // A trailing byte is refused even when the body itself decoded, so each message must fill its
    // span exactly.
    if (!r.at_end()) return fail(Error::MalformedMessage);
    return m;
}

}  // namespace qv
