/*
 * Lays out, writes and reads the length-prefixed frames every connection carries. encode_frame and
 * view_whole_frame build and check a complete frame held in one buffer, while write_frame,
 * read_frame_header, read_frame_payload and read_frame work on buffered streams. All of them share
 * put_frame_header's rule that the length field counts the kind byte plus the payload. The readers
 * refuse a zero length, a kind outside 1..30 and a length beyond kMaxFrameLength before they touch
 * payload bytes. read_frame is header then payload, and report_frame_progress adapts a
 * FrameProgress into the per-piece callback.
 */
#include "transport/frame_format.h"

#include <algorithm>
#include <new>

#include "platform/memory.h"
#include "util/le.h"

namespace qv {

// A payload is read one stream buffer at a time.
static constexpr size_t kPayloadReadStep = kStreamBufferBytes;

// The length field counts the kind byte too, so a 10-byte body is written as 11. Callers keep
// body_length at or below kMaxFramePayload, so the +1 cannot wrap.
static void put_frame_header(uint8_t* out, FrameKind kind, uint32_t body_length) {
    put_u32(out, body_length + 1);
    out[4] = uint8_t(kind);
}

Result<std::vector<uint8_t>> encode_frame(FrameKind kind, std::initializer_list<std::span<const uint8_t>> parts) {
    size_t length = 0;
    for (std::span<const uint8_t> part : parts) {
        // Each part is checked alone first, so the sum cannot overflow.
        if (part.size() > kMaxFramePayload) return fail(Error::FrameTooLarge);
        length += part.size();
        if (length > kMaxFramePayload) return fail(Error::FrameTooLarge);
    }
    std::vector<uint8_t> frame;
    try {
        // Reserving the whole frame at once turns an allocation failure into OutOfMemory and lets
        // the huge-page advice cover the final buffer. The resize below stays inside this
        // capacity, so data() does not move.
        frame.reserve(kFrameHeaderBytes + length);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    platform::advise_huge_pages(frame.data(), frame.capacity());
    frame.resize(kFrameHeaderBytes + length);  // within the reserved room
    // An empty parts list yields a 5-byte frame whose length field is 1.
    put_frame_header(frame.data(), kind, uint32_t(length));
    size_t at = kFrameHeaderBytes;
    for (std::span<const uint8_t> part : parts) {
        if (!part.empty()) std::copy(part.begin(), part.end(), frame.begin() + ptrdiff_t(at));
        at += part.size();
    }
    return frame;
}

Result<FrameView> view_whole_frame(std::span<const uint8_t> frame) {
    if (frame.size() < kFrameHeaderBytes) return fail(Error::InvalidFrame);
    uint32_t length = get_u32(frame.data());
    // The length must cover exactly the kind byte and the payload: a 9-byte buffer needs a length
    // of 5, which leaves a 4-byte payload. The size is at least 5 here, so a match also rules out
    // a zero length.
    if (length != frame.size() - 4) return fail(Error::InvalidFrame);
    if (length > kMaxFrameLength) return fail(Error::FrameTooLarge);
    uint8_t kind = frame[4];
    if (kind < 1 || kind > kMaxFrameKind) return fail(Error::InvalidFrame);
    return FrameView{FrameKind(kind), frame.subspan(kFrameHeaderBytes)};
}

Status write_frame_header(BufferedWriter& out, FrameKind kind, uint32_t body_length) {
    // Bounding body_length keeps body_length + 1 from wrapping and the header within what
    // read_frame_header accepts. A failure returns before anything is written.
    if (body_length > kMaxFramePayload) return fail(Error::FrameTooLarge);
    uint8_t header[kFrameHeaderBytes];
    put_frame_header(header, kind, body_length);
    return out.write(header);
}

Status write_frame(BufferedWriter& out, FrameKind kind, std::span<const uint8_t> payload) {
    // Checked before the cast to uint32_t, which would turn a payload above 4 GiB into a small
    // truncated length that passes the header check.
    if (payload.size() > kMaxFramePayload) return fail(Error::FrameTooLarge);
    QV_TRY(write_frame_header(out, kind, uint32_t(payload.size())));
    return out.write(payload);
}

Result<FrameHeader> read_frame_header(BufferedReader& in) {
    uint8_t length_bytes[4];
    QV_TRY(in.read_exact(length_bytes));
    uint32_t length = get_u32(length_bytes);
    // A length of 1 is a frame with no payload; 0 cannot even hold the kind byte.
    if (length == 0) return fail(Error::InvalidFrame);
    if (length > kMaxFrameLength) return fail(Error::FrameTooLarge);
    uint8_t kind = 0;
    QV_TRY(in.read_exact(std::span<uint8_t>(&kind, 1)));
    if (kind < 1 || kind > kMaxFrameKind) return fail(Error::InvalidFrame);
    return FrameHeader{length - 1, FrameKind(kind)};
}

// Room for `needed` bytes of a payload of `length`. The room doubles, so a
// claimed length costs memory only as its bytes arrive, and a large frame's
// bytes are copied about once more in all.
static Status make_payload_room(std::vector<uint8_t>& payload, size_t needed, size_t length) {
    if (needed <= payload.capacity()) return ok();
    try {
        // Growth is at least needed and never past length. With steps of S bytes the capacity runs
        // S, 2S, 4S and so on until it reaches length.
        payload.reserve(std::min(length, std::max(needed, payload.capacity() * 2)));
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    platform::advise_huge_pages(payload.data(), payload.capacity());
    return ok();
}

Result<std::vector<uint8_t>> read_frame_payload(BufferedReader& in, uint32_t length,
                                                const std::function<void(std::span<const uint8_t>)>& each_piece) {
    std::vector<uint8_t> payload;
    size_t have = 0;
    while (have < length) {
        // The last step takes whatever remains, so exactly length bytes are read. A length of 0
        // skips the loop and returns an empty payload without calling each_piece.
        size_t step = std::min<size_t>(kPayloadReadStep, length - have);
        QV_TRY(make_payload_room(payload, have + step, length));
        payload.resize(have + step);  // within the room made
        QV_TRY(in.read_exact(std::span<uint8_t>(payload.data() + have, step)));
        // The callback sees each piece once it is in the buffer and before the next read.
        if (each_piece) each_piece(std::span<const uint8_t>(payload.data() + have, step));
        have += step;
    }
    return payload;
}

std::function<void(std::span<const uint8_t>)> report_frame_progress(uint32_t length, const FrameProgress& progress) {
    if (!progress) return {};
    // have counts bytes across calls, so for a payload of three pieces progress runs after the
    // first and second only. The lambda keeps a reference to progress, so progress must outlive
    // it.
    return [length, &progress, have = uint64_t(0)](std::span<const uint8_t> piece) mutable {
        have += piece.size();
        if (have < length) progress();
    };
}

Result<ReceivedFrame> read_frame(BufferedReader& in, const FrameProgress& progress) {
    QV_ASSIGN_OR_RETURN(FrameHeader header, read_frame_header(in));
    QV_ASSIGN_OR_RETURN(auto payload,
                        read_frame_payload(in, header.payload_length, report_frame_progress(header.payload_length, progress)));
    return ReceivedFrame{header.kind, std::move(payload)};
}

}  // namespace qv
