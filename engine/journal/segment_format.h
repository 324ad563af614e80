// Journal segment files "<16 hex first slot>.qvj" (little-endian):
//
// Header, 64 bytes: 0 "QVS3", 4 version 3, 5..7 zero, 8 database id (16),
//   24 first slot, 32 SHA-256 of the previous segment as sealed (zeros for the
//   journal's first segment).
// Record: 32-byte header, then the payload.
//   0 "QVR3", 4 version 3, 5 kind, 6..7 zero, 8 sequence, 16 slot (0 for
//   promise and trim marker), 24 payload length (<= 586), 28 CRC-32 of header
//   bytes 0..27 followed by the payload.
// Payload: kind byte, then promise {ballot} | accept {ballot, slot, value} |
//   commit {slot, value} | trim marker {decision slot, trim slot, digest}.
// Trailer of a sealed segment, 84 + 16n bytes: 0 "QVT3", 4 highest slot,
//   12 record count, 20 highest ballot, 36 highest decided slot, 44 n (<= 256),
//   48 index {slot, file offset} x n, 48+16n SHA-256 of the file from byte 0
//   through the index, 80+16n trailer length.
// The reader does not check header bytes 5..7: the segment's digest (in its
// trailer and in the next segment's header) covers them, and nothing reads
// them, so non-zero bytes there are harmless. Writers write zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/consensus/paxos_output.h"
#include "engine/consensus/paxos_value.h"
#include "util/hash.h"
#include "util/result.h"

namespace qv {

inline constexpr size_t kSegmentHeaderSize = 64;
inline constexpr size_t kRecordHeaderSize = 32;
inline constexpr size_t kMaxRecordPayload = 586;
inline constexpr uint64_t kSegmentRecordLimit = 16384;
inline constexpr uint64_t kSegmentIndexStride = 64;
inline constexpr size_t kMaxSegmentIndexEntries = 256;
inline constexpr size_t kTrailerFixedSize = 84;
inline constexpr size_t kMaxTrailerSize = kTrailerFixedSize + 16 * kMaxSegmentIndexEntries;  // 4180
inline constexpr size_t kMinSealedSegmentSize = kSegmentHeaderSize + kTrailerFixedSize;     // 148
// The file's last bytes: the trailer's SHA-256 of everything before it,
// then the trailer's length.
inline constexpr size_t kTrailerDigestTailSize = 32 + 4;
inline constexpr uint8_t kTrailerMagic[4] = {'Q', 'V', 'T', '3'};

struct SegmentHeader {
    DatabaseId database_id{};
    uint64_t first_slot = 0;
    Digest previous_digest{};
};

std::array<uint8_t, kSegmentHeaderSize> encode_segment_header(const SegmentHeader& h);
// CorruptSegment (short or unknown magic), UnsupportedSegmentVersion.
Result<SegmentHeader> decode_segment_header(std::span<const uint8_t> bytes);

// "0000000000000001.qvj" for slot 1.
std::string segment_file_name(uint64_t first_slot);
// Whether the name has the segment extension; its stem (possibly not hex).
std::optional<std::string_view> segment_file_stem(std::string_view name);

struct RecordHeader {
    uint8_t kind = 0;
    uint64_t sequence = 0;
    uint64_t slot = 0;
    uint32_t payload_length = 0;
    uint32_t crc = 0;
};

std::array<uint8_t, kRecordHeaderSize> encode_record_header(uint8_t kind, uint64_t sequence, uint64_t slot,
                                                            std::span<const uint8_t> payload);
// Magic (CorruptSegment), version (UnsupportedSegmentVersion), bytes 6..7
// (CorruptSegment), payload length at most 586 (CorruptSegment).
Result<RecordHeader> decode_record_header(std::span<const uint8_t, kRecordHeaderSize> bytes);
bool record_crc_matches(std::span<const uint8_t, kRecordHeaderSize> header, std::span<const uint8_t> payload);

// The record's payload and its header slot (0 for promise and trim marker).
std::vector<uint8_t> encode_record_payload(const PersistRecord& record);
uint64_t record_header_slot(const PersistRecord& record);
// TruncatedRecord, InvalidWriteTag (kind above 3), value errors.
Result<PersistRecord> decode_record_payload(std::span<const uint8_t> payload);

struct SegmentIndexEntry {
    uint64_t slot = 0;
    uint64_t offset = 0;
    bool operator==(const SegmentIndexEntry&) const = default;
};

struct SegmentTrailer {
    uint64_t highest_slot = 0;
    uint64_t record_count = 0;
    Ballot highest_ballot{};
    uint64_t decided_slot = 0;
    std::vector<SegmentIndexEntry> index;
    Digest digest{};
};

// The trailer bytes that the file digest covers (the first 48 + 16n).
std::vector<uint8_t> encode_trailer_body(const SegmentTrailer& t);
// Appends the digest and the trailer length to a body.
void finish_trailer(std::vector<uint8_t>& body, const Digest& digest);
size_t trailer_size(size_t index_entries);
// Parses a whole trailer of L bytes (the last L bytes of a file): magic,
// n <= 256 and L = 84 + 16n, else CorruptSegment.
Result<SegmentTrailer> decode_trailer(std::span<const uint8_t> bytes);

}  // namespace qv
