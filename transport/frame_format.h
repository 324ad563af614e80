// The frame: every connection carries these.
//
//   offset 0  u32 length   payload length + 1, 1 .. 0x4000000
//   offset 4  u8  kind     a FrameKind, 1 .. 30
//   offset 5  payload      length - 1 bytes, at most 0x3ffffff
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <vector>

#include "transport/buffered_io.h"
#include "util/result.h"

namespace qv {

enum class FrameKind : uint8_t {
    hello = 1,
    consensus_message = 2,
    payload_data = 3,
    payload_request = 4,
    read_fence_probe = 5,
    read_fence_reply = 6,
    transfer_request = 7,
    transfer_offer = 8,
    transfer_chunk = 9,
    transfer_end = 10,
    client_request = 11,
    client_response = 12,
    payload_ack = 13,
    auth_challenge = 14,
    auth_proof = 15,
    backup_header = 16,
    backup_chunk = 17,
    backup_end = 18,
    slot_stream = 19,
    commit_notice = 20,
    anchor_query = 21,
    anchor_confirm = 22,
    enroll_request = 23,
    enroll_reply = 24,
    registry_request = 25,
    registry_blob = 26,
    registry_digest_announce = 27,
    trim_anchor = 28,
    // 29 and 30 have no sender; the header reader still accepts them.
};

inline constexpr size_t kFrameHeaderBytes = 5;
inline constexpr uint32_t kMaxFrameLength = 0x4000000;
inline constexpr uint32_t kMaxFramePayload = kMaxFrameLength - 1;
inline constexpr uint8_t kMaxFrameKind = 30;

struct FrameHeader {
    uint32_t payload_length;
    FrameKind kind;
};

struct ReceivedFrame {
    FrameKind kind;
    std::vector<uint8_t> payload;
};

// A frame parsed in place from one buffer.
struct FrameView {
    FrameKind kind;
    std::span<const uint8_t> payload;
};

// A whole frame in one buffer (length, kind, payload contiguous), as
// producers queue frames on a peer link. The payload is the parts one after
// the other; FrameTooLarge when together they exceed the limit.
Result<std::vector<uint8_t>> encode_frame(FrameKind kind, std::initializer_list<std::span<const uint8_t>> parts);
// Checks a whole frame in one buffer: at least the header, a length that
// covers exactly the rest, a kind in 1..30. InvalidFrame otherwise;
// FrameTooLarge beyond the largest frame.
Result<FrameView> view_whole_frame(std::span<const uint8_t> frame);

// Writes header and payload without flushing. FrameTooLarge leaves the
// stream untouched, so the connection stays usable.
Status write_frame(BufferedWriter& out, FrameKind kind, std::span<const uint8_t> payload);
// Writes only the 5-byte header of a frame whose body follows separately.
Status write_frame_header(BufferedWriter& out, FrameKind kind, uint32_t body_length);

// EndOfStream when the stream ends inside the header; InvalidFrame for a
// zero length or a kind outside 1..30; FrameTooLarge above the limit.
Result<FrameHeader> read_frame_header(BufferedReader& in);
// Reads exactly `length` bytes, handing each piece to `each_piece` as it
// arrives. The buffer grows with the bytes that arrived, never to more than
// twice them, so a peer that announces a large frame and sends little costs
// little.
Result<std::vector<uint8_t>> read_frame_payload(BufferedReader& in, uint32_t length,
                                                const std::function<void(std::span<const uint8_t>)>& each_piece = {});
// Called after each piece of a frame's payload but its last, read or
// written: the frame is part way across.
using FrameProgress = std::function<void()>;
// Pieces a large payload is written in, so its progress can be seen.
inline constexpr size_t kFrameWritePiece = size_t(1) << 20;
// Hands `progress` to read_frame_payload's pieces, all but the last.
std::function<void(std::span<const uint8_t>)> report_frame_progress(uint32_t length, const FrameProgress& progress);
// A plain frame: header, then its whole payload.
Result<ReceivedFrame> read_frame(BufferedReader& in, const FrameProgress& progress = {});

}  // namespace qv
