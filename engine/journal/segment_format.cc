/*
 * Encodes and decodes the parts of a journal segment file: the 64-byte segment header, the 32-byte
 * record header with its CRC, the payload of each record kind, and the trailer that seals a
 * segment. Encoders write little-endian fields through ByteWriter or put_u*. Decoders read them
 * back and reject wrong magic, unknown versions, bad lengths and trailing bytes. The record CRC
 * chain and the trailer's byte ranges must match what the reader recomputes. Segment files are
 * named by their first slot in hex plus the extension.
 */
#include "engine/journal/segment_format.h"

#include <algorithm>
#include <cstring>

#include "engine/consensus/value_format.h"
#include "util/hex.h"
#include "util/le.h"

namespace qv {

namespace {

constexpr uint8_t kSegmentMagic[4] = {'Q', 'V', 'S', '3'};
constexpr uint8_t kOldSegmentMagic[4] = {'Q', 'V', 'S', '2'};
constexpr uint8_t kRecordMagic[4] = {'Q', 'V', 'R', '3'};
constexpr uint8_t kFormatVersion = 3;
constexpr std::string_view kSegmentExtension = ".qvj";

ByteSpan magic(const uint8_t (&m)[4]) { return ByteSpan(m, 4); }

}  // namespace

// Builds the header in a vector, then copies it into the fixed array; the fields add up to 4 + 1 +
// 3 + 16 + 8 + 32 = 64 bytes.
std::array<uint8_t, kSegmentHeaderSize> encode_segment_header(const SegmentHeader& h) {
    std::vector<uint8_t> out;
    ByteWriter w(out);
    w.bytes(magic(kSegmentMagic));
    w.u8(kFormatVersion);
    w.zeros(3);
    w.bytes(h.database_id);
    w.u64(h.first_slot);
    w.bytes(h.previous_digest);
    std::array<uint8_t, kSegmentHeaderSize> bytes;
    std::copy(out.begin(), out.end(), bytes.begin());
    return bytes;
}

Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < kSegmentHeaderSize) return fail(Error::CorruptSegment);
    // The version byte is only consulted under the current magic; the old magic is rejected on its
    // own, whatever follows it.
    if (std::memcmp(bytes.data(), kSegmentMagic, 4) == 0) {
        if (bytes[4] != kFormatVersion) return fail(Error::UnsupportedSegmentVersion);
    } else if (std::memcmp(bytes.data(), kOldSegmentMagic, 4) == 0) {
        return fail(Error::UnsupportedSegmentVersion);
    } else {
        return fail(Error::CorruptSegment);
    }
    SegmentHeader h;
    // Bytes 5..7 are skipped, not checked.
    ByteReader r(bytes.subspan(8, kSegmentHeaderSize - 8));
    r.copy(h.database_id.data(), 16);
    h.first_slot = r.u64();
    r.copy(h.previous_digest.data(), 32);
    return h;
}

std::string segment_file_name(uint64_t first_slot) {
    return hex_u64(first_slot) + std::string(kSegmentExtension);
}

std::optional<std::string_view> segment_file_stem(std::string_view name) {
    // A name that is only the extension yields no stem, so a returned stem is never empty.
    if (name.size() <= kSegmentExtension.size() || !name.ends_with(kSegmentExtension)) return std::nullopt;
    return name.substr(0, name.size() - kSegmentExtension.size());
}

std::array<uint8_t, kRecordHeaderSize> encode_record_header(uint8_t kind, uint64_t sequence, uint64_t slot,
                                                            std::span<const uint8_t> payload) {
    // Value-initialized, so bytes 6..7 stay zero as decode_record_header requires.
    std::array<uint8_t, kRecordHeaderSize> h{};
    std::memcpy(h.data(), kRecordMagic, 4);
    h[4] = kFormatVersion;
    h[5] = kind;
    put_u64(h.data() + 8, sequence);
    put_u64(h.data() + 16, slot);
    put_u32(h.data() + 24, uint32_t(payload.size()));
    // The CRC of header bytes 0..27 seeds the CRC of the payload, so one checksum covers both;
    // record_crc_matches recomputes the same chain.
    put_u32(h.data() + 28, crc32(payload, crc32(ByteSpan(h.data(), 28))));
    return h;
}

Result<RecordHeader> decode_record_header(std::span<const uint8_t, kRecordHeaderSize> b) {
    if (std::memcmp(b.data(), kRecordMagic, 4) != 0) return fail(Error::CorruptSegment);
    if (b[4] != kFormatVersion) return fail(Error::UnsupportedSegmentVersion);
    // Unlike the segment header, the record header's reserved bytes must be zero.
    if (b[6] != 0 || b[7] != 0) return fail(Error::CorruptSegment);
    RecordHeader h;
    h.kind = b[5];
    h.sequence = get_u64(b.data() + 8);
    h.slot = get_u64(b.data() + 16);
    h.payload_length = get_u32(b.data() + 24);
    h.crc = get_u32(b.data() + 28);
    // Bounds the payload length before any reader sizes a buffer from it.
    if (h.payload_length > kMaxRecordPayload) return fail(Error::CorruptSegment);
    return h;
}

bool record_crc_matches(std::span<const uint8_t, kRecordHeaderSize> header, std::span<const uint8_t> payload) {
    return crc32(payload, crc32(header.first(28))) == get_u32(header.data() + 28);
}

// For example, 0 entries give 84 bytes, and 256 entries give 4180, the largest allowed.
size_t trailer_size(size_t index_entries) { return kTrailerFixedSize + 16 * index_entries; }

std::vector<uint8_t> encode_trailer_body(const SegmentTrailer& t) {
    std::vector<uint8_t> out;
    out.reserve(trailer_size(t.index.size()));
    ByteWriter w(out);
    // Body layout: 4 magic + 8 + 8 + 16 ballot + 8 + 4 count = 48 bytes, then 16 bytes per index
    // entry.
    w.bytes(magic(kTrailerMagic));
    w.u64(t.highest_slot);
    w.u64(t.record_count);
    encode_ballot(t.highest_ballot, w);
    w.u64(t.decided_slot);
    w.u32(uint32_t(t.index.size()));
    for (const SegmentIndexEntry& e : t.index) {
        w.u64(e.slot);
        w.u64(e.offset);
    }
    return out;
}

void finish_trailer(std::vector<uint8_t>& body, const Digest& digest) {
    ByteWriter w(body);
    w.bytes(digest);
    // The stored length counts itself: a body of 48 + 16n, a 32-byte digest and a 4-byte length
    // give 84 + 16n, matching trailer_size.
    w.u32(uint32_t(body.size() + 4));
}

Result<SegmentTrailer> decode_trailer(std::span<const uint8_t> bytes) {
    // The span must be exactly the trailer: its size is checked against the encoded count below
    // and against the stored length at the end.
    if (bytes.size() < kTrailerFixedSize || bytes.size() > kMaxTrailerSize) return fail(Error::CorruptSegment);
    if (std::memcmp(bytes.data(), kTrailerMagic, 4) != 0) return fail(Error::CorruptSegment);
    ByteReader r(bytes.subspan(4));
    SegmentTrailer t;
    t.highest_slot = r.u64();
    t.record_count = r.u64();
    auto ballot = decode_ballot(r);
    if (!ballot) return fail(Error::CorruptSegment);
    t.highest_ballot = *ballot;
    t.decided_slot = r.u64();
    uint32_t n = r.u32();
    if (n > kMaxSegmentIndexEntries || bytes.size() != trailer_size(n)) return fail(Error::CorruptSegment);
    t.index.resize(n);
    for (SegmentIndexEntry& e : t.index) {
        e.slot = r.u64();
        e.offset = r.u64();
    }
    r.copy(t.digest.data(), 32);
    // The stored length must equal the span's length, and no byte may follow it.
    if (r.u32() != bytes.size() || !r.at_end()) return fail(Error::CorruptSegment);
    return t;
}

uint64_t record_header_slot(const PersistRecord& record) {
    switch (record.kind) {
        case JournalRecordKind::accept:
        case JournalRecordKind::commit:
            return record.slot;
        case JournalRecordKind::promise:
        case JournalRecordKind::trim_marker:
            break;
    }
    return 0;
}

std::vector<uint8_t> encode_record_payload(const PersistRecord& record) {
    std::vector<uint8_t> out;
    out.reserve(kMaxRecordPayload);
    ByteWriter w(out);
    w.u8(uint8_t(record.kind));
    switch (record.kind) {
        case JournalRecordKind::promise:
            encode_ballot(record.ballot, w);
            break;
        case JournalRecordKind::accept:
            encode_ballot(record.ballot, w);
            w.u64(record.slot);
            encode_paxos_value(record.value, w);
            break;
        case JournalRecordKind::commit:
            w.u64(record.slot);
            encode_paxos_value(record.value, w);
            break;
        case JournalRecordKind::trim_marker:
            w.u64(record.trim_marker.decision_slot);
            w.u64(record.trim_marker.trim_slot);
            w.bytes(record.trim_marker.anchor_digest);
            break;
    }
    return out;
}

Result<PersistRecord> decode_record_payload(std::span<const uint8_t> payload) {
    ByteReader r(payload);
    if (payload.empty()) return fail(Error::TruncatedRecord);
    uint8_t kind = r.u8();
    // Kinds are numbered up to trim_marker; a larger byte is rejected before any field is read.
    if (kind > uint8_t(JournalRecordKind::trim_marker)) return fail(Error::InvalidWriteTag);
    PersistRecord rec;
    rec.kind = JournalRecordKind(kind);
    // Fixed fields first: a payload too short for them is truncated before
    // any value is looked at.
    switch (rec.kind) {
        case JournalRecordKind::promise: {
            QV_ASSIGN_OR_RETURN(rec.ballot, decode_ballot(r));
            break;
        }
        case JournalRecordKind::accept: {
            // An accept needs at least a ballot and a slot before its variable-length value.
            if (r.remaining() < kBallotBytes + 8) return fail(Error::TruncatedRecord);
            QV_ASSIGN_OR_RETURN(rec.ballot, decode_ballot(r));
            rec.slot = r.u64();
            QV_ASSIGN_OR_RETURN(rec.value, decode_paxos_value(r));
            break;
        }
        case JournalRecordKind::commit: {
            if (r.remaining() < 8) return fail(Error::TruncatedRecord);
            rec.slot = r.u64();
            QV_ASSIGN_OR_RETURN(rec.value, decode_paxos_value(r));
            break;
        }
        case JournalRecordKind::trim_marker:
            // 48 = decision slot 8 + trim slot 8 + digest 32.
            if (r.remaining() < 48) return fail(Error::TruncatedRecord);
            rec.trim_marker.decision_slot = r.u64();
            rec.trim_marker.trim_slot = r.u64();
            r.copy(rec.trim_marker.anchor_digest.data(), 32);
            break;
    }
    // Leftover bytes after the fields are rejected for every kind.
    if (!r.at_end()) return fail(Error::TruncatedRecord);
    return rec;
}

}  // namespace qv
