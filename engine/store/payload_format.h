// The "QVPL" payload: the page images one committed transaction left in the
// WAL. Layout (little-endian): magic, version u8, reserved u16 + u8, page size
// u32, database id (16), range count u32, page count u32, ranges (32 each),
// page descriptors (8 each), page images in descriptor order.
// The shape check does not look at the reserved bytes 5..7: a payload is
// named by its SHA-256, which covers them, and nothing reads them, so
// non-zero bytes there are harmless. The encoder writes zeros.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace qv {

inline constexpr uint8_t kPayloadMagic[4] = {'Q', 'V', 'P', 'L'};
inline constexpr uint8_t kPayloadVersion = 1;
inline constexpr size_t kPayloadHeaderSize = 36;
inline constexpr size_t kPayloadRangeSize = 32;
inline constexpr size_t kPayloadDescriptorSize = 8;
inline constexpr uint32_t kPayloadMinPageSize = 512;
inline constexpr uint32_t kPayloadMaxPageSize = 65536;
// The write path refuses 67,108,792 bytes or more, so nothing larger than
// this is ever stored, sent or loaded.
inline constexpr uint64_t kPayloadMaxBytes = 67108791;

struct PayloadRange {
    uint64_t session_id = 0;
    uint64_t session_sequence = 0;
    uint32_t first_page = 0;
    uint32_t page_count = 0;
    uint64_t change_count = 0;
};

struct PayloadPageDescriptor {
    uint32_t page_number = 0;
    uint32_t database_pages = 0;  // database size after the commit; 0 allowed inside a range
};

// One page for the encoder: its descriptor and its image (page size bytes).
struct PayloadPage {
    PayloadPageDescriptor descriptor;
    std::span<const uint8_t> image;
};

// A payload that passed the shape checks; `bytes` points into the caller's
// buffer: the whole payload, or only its fixed part (no page image may then
// be asked for).
struct PayloadView {
    std::array<uint8_t, 16> database_id{};
    std::span<const uint8_t> bytes;
    uint32_t page_size = 0;
    uint32_t range_count = 0;
    uint32_t page_count = 0;
};

// Builds a payload. Every image must be page_size bytes (a broken invariant
// otherwise).
std::vector<uint8_t> encode_payload(uint32_t page_size, std::span<const uint8_t, 16> database_id,
                                    std::span<const PayloadRange> ranges,
                                    std::span<const PayloadPage> pages);

// The self-contained checks of a payload, in order: TruncatedPayload (under
// 36 bytes), InvalidPayloadMagic, UnsupportedPayloadVersion,
// InvalidPayloadShape (page size), TruncatedPayload (length),
// InvalidPayloadShape (counts, ranges, page numbers).
Result<PayloadView> check_payload_shape(std::span<const uint8_t> bytes);

// The same checks in two steps, for a payload read from its file in pieces.
// First those the header and the payload's total length decide (through the
// counts); `header` holds the first min(36, length) bytes, and so does the
// view's `bytes`. A view that passes has a fixed part no larger than the
// payload, about a tenth of it at most.
Result<PayloadView> check_payload_header(std::span<const uint8_t> header, uint64_t length);
// Then the ranges and page numbers, once the view's `bytes` hold at least
// the fixed part.
Status check_payload_tables(const PayloadView& view);
// Header, ranges and descriptors: the bytes before the first page image.
uint64_t payload_fixed_size(const PayloadView& view);

PayloadRange payload_range(const PayloadView& view, uint32_t i);
PayloadPageDescriptor payload_page_descriptor(const PayloadView& view, uint32_t i);
std::span<const uint8_t> payload_page_image(const PayloadView& view, uint32_t i);

}  // namespace qv
