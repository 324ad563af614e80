/*
 * Encodes QVPL payloads and checks and reads them where they lie. check_payload_header settles
 * what the 36-byte header and the total length decide. check_payload_tables then walks the ranges
 * and descriptors, and check_payload_shape runs both over one buffer. The accessors work out
 * offsets from the counts in a PayloadView and read straight from its bytes, so they expect a view
 * that has passed the checks and whose bytes cover the part being read.
 */
#include "engine/store/payload_format.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "util/le.h"

namespace qv {

std::vector<uint8_t> encode_payload(uint32_t page_size, std::span<const uint8_t, 16> database_id,
                                    std::span<const PayloadRange> ranges,
                                    std::span<const PayloadPage> pages) {
    std::vector<uint8_t> out;
    // This is the exact final size, so the writes below never reallocate.
    out.reserve(kPayloadHeaderSize + kPayloadRangeSize * ranges.size() +
                pages.size() * (kPayloadDescriptorSize + page_size));
    ByteWriter w(out);
    w.bytes(std::span<const uint8_t>(kPayloadMagic, 4));
    w.u8(kPayloadVersion);
    // Reserved bytes 5 to 7 are written as zeros.
    w.u16(0);
    w.u8(0);
    w.u32(page_size);
    w.bytes(database_id);
    w.u32(uint32_t(ranges.size()));
    w.u32(uint32_t(pages.size()));
    for (const PayloadRange& r : ranges) {
        w.u64(r.session_id);
        w.u64(r.session_sequence);
        w.u32(r.first_page);
        w.u32(r.page_count);
        w.u64(r.change_count);
    }
    for (const PayloadPage& p : pages) {
        w.u32(p.descriptor.page_number);
        w.u32(p.descriptor.database_pages);
    }
    for (const PayloadPage& p : pages) {
        // This is checked only when assertions are enabled.
        assert(p.image.size() == page_size);
        w.bytes(p.image);
    }
    return out;
}

namespace {

bool valid_page_size(uint32_t size) {
    // Taking size & (size - 1) clears the lowest set bit, which leaves zero only for a power of
    // two. For example, 4096 & 4095 is 0, while 3072 & 3071 is 2048.
    return size >= kPayloadMinPageSize && size <= kPayloadMaxPageSize && (size & (size - 1)) == 0;
}

size_t ranges_offset() { return kPayloadHeaderSize; }
size_t descriptors_offset(const PayloadView& v) {
    return kPayloadHeaderSize + kPayloadRangeSize * size_t(v.range_count);
}

}  // namespace

PayloadRange payload_range(const PayloadView& v, uint32_t i) {
    // Range i starts at byte 36 + 32·i.
    ByteReader r(v.bytes.subspan(ranges_offset() + kPayloadRangeSize * size_t(i), kPayloadRangeSize));
    PayloadRange out;
    out.session_id = r.u64();
    out.session_sequence = r.u64();
    out.first_page = r.u32();
    out.page_count = r.u32();
    out.change_count = r.u64();
    return out;
}

PayloadPageDescriptor payload_page_descriptor(const PayloadView& v, uint32_t i) {
    // Descriptor i starts at byte 36 + 32·range_count + 8·i. It is read through a raw pointer, so
    // the view's bytes must already cover it.
    const uint8_t* p = v.bytes.data() + descriptors_offset(v) + kPayloadDescriptorSize * size_t(i);
    return {get_u32(p), get_u32(p + 4)};
}

uint64_t payload_fixed_size(const PayloadView& v) {
    return descriptors_offset(v) + uint64_t(kPayloadDescriptorSize) * v.page_count;
}

std::span<const uint8_t> payload_page_image(const PayloadView& v, uint32_t i) {
    // Example with 1 range and 2 pages of 4096 bytes: the fixed part is 36 + 32 + 16 = 84, so
    // image 1 starts at 84 + 4096 = 4180.
    return v.bytes.subspan(size_t(payload_fixed_size(v)) + size_t(v.page_size) * i, v.page_size);
}

Result<PayloadView> check_payload_header(std::span<const uint8_t> header, uint64_t length) {
    if (length < kPayloadHeaderSize || header.size() < kPayloadHeaderSize) return fail(Error::TruncatedPayload);
    if (std::memcmp(header.data(), kPayloadMagic, 4) != 0) return fail(Error::InvalidPayloadMagic);
    if (header[4] != kPayloadVersion) return fail(Error::UnsupportedPayloadVersion);
    PayloadView v;
    v.bytes = header.first(kPayloadHeaderSize);
    // The header fields sit at fixed offsets: page size at byte 8, database id at bytes 12 to 27,
    // and the counts at bytes 28 and 32.
    v.page_size = get_u32(header.data() + 8);
    std::memcpy(v.database_id.data(), header.data() + 12, 16);
    v.range_count = get_u32(header.data() + 28);
    v.page_count = get_u32(header.data() + 32);
    // The page size is checked before the length, which matches the documented order of errors.
    if (!valid_page_size(v.page_size)) return fail(Error::InvalidPayloadShape);
    // 64-bit arithmetic: counts near 2^32 cannot wrap the expected length.
    uint64_t expected = kPayloadHeaderSize + uint64_t(kPayloadRangeSize) * v.range_count +
                        uint64_t(v.page_count) * (uint64_t(v.page_size) + kPayloadDescriptorSize);
    // For 1 range and 2 pages of 4096 bytes, only a length of exactly 36 + 32 + 2·(4096 + 8) =
    // 8276 is accepted. Trailing bytes are refused just as a short payload is.
    if (expected != length) return fail(Error::TruncatedPayload);
    // Every range holds a page, so more ranges than pages is refused here,
    // before anyone reads the tables: that bounds the fixed part.
    if (v.range_count == 0 || v.page_count == 0 || v.range_count > v.page_count) {
        return fail(Error::InvalidPayloadShape);
    }
    return v;
}

Status check_payload_tables(const PayloadView& v) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < v.range_count; i++) {
        PayloadRange r = payload_range(v, i);
        // The ranges must tile the pages in order with no gaps: each range starts where the
        // previous one ended, beginning at 0. For example, ranges of 2 and 3 pages must start at 0
        // and 2.
        if (r.first_page != total || r.page_count == 0) return fail(Error::InvalidPayloadShape);
        total += r.page_count;
        if (total > v.page_count) return fail(Error::InvalidPayloadShape);
        // The last page of each range must report the database size. Pages inside a range may
        // report 0.
        if (payload_page_descriptor(v, uint32_t(total - 1)).database_pages == 0) {
            return fail(Error::InvalidPayloadShape);
        }
    }
    if (total != v.page_count) return fail(Error::InvalidPayloadShape);
    for (uint32_t i = 0; i < v.page_count; i++) {
        // Page numbers start at 1, and the apply path writes page n at offset (n − 1)·page_size.
        if (payload_page_descriptor(v, i).page_number == 0) return fail(Error::InvalidPayloadShape);
    }
    return ok();
}

Result<PayloadView> check_payload_shape(std::span<const uint8_t> bytes) {
    // Only the first min(size, 36) bytes are passed, so a short buffer reaches the
    // TruncatedPayload check and is never read past its end.
    QV_ASSIGN_OR_RETURN(PayloadView v, check_payload_header(bytes.first(std::min(bytes.size(), kPayloadHeaderSize)),
                                                            bytes.size()));
    // The view is widened from the header to the whole buffer so that the tables and images can be
    // read.
    v.bytes = bytes;
    QV_TRY(check_payload_tables(v));
    return v;
}

}  // namespace qv
