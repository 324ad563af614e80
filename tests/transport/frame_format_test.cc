/*
 * Checks the frame format: a 4-byte little-endian length that counts the kind byte plus the
 * payload, then one kind byte, then the payload. read_frame_header parses and checks only the
 * header. read_frame also pulls the payload from a ByteSource through a BufferedReader.
 * write_frame puts a frame into a BufferedWriter, and flush pushes it to the sink. encode_frame
 * and view_whole_frame build and check a frame held whole in memory. The cases pin the length
 * limit of 0x4000000, the kind bounds (1, 29 and 30 pass; 0, 31 and above fail) and how cut
 * streams end.
 */
#include "transport/frame_format.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "tests/transport/test_support.h"
#include "util/le.h"

namespace qv {
namespace {

using test::MemorySink;
using test::MemorySource;

// One header case: the raw stream bytes, and either the expected error or the payload length and
// kind read from them.
struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    Error error;  // None: success with the fields below
    uint32_t payload_length;
    uint8_t kind;
};

// The length is little-endian, so {32,0,0,0} is 32 and gives payload_length 31, and {0,0,0,4} is
// 0x4000000, the largest accepted, giving 0x3ffffff. One more is FrameTooLarge, while 0 is
// InvalidFrame because it does not even cover the kind byte. The "kind 1" case announces 31
// payload bytes that never come and still succeeds, since only the header is read.
TEST(FrameHeader, ReadsLengthsKindsAndCutStreams) {
    const HeaderCase cases[] = {
        {"length 0", {0, 0, 0, 0, 1}, Error::InvalidFrame, 0, 0},
        {"length 1, empty payload", {1, 0, 0, 0, 10}, Error::None, 0, 10},
        {"length 0x4000000", {0, 0, 0, 4, 3}, Error::None, 0x3ffffff, 3},
        {"length 0x4000001", {1, 0, 0, 4, 3}, Error::FrameTooLarge, 0, 0},
        {"length 0xffffffff", {0xff, 0xff, 0xff, 0xff, 3}, Error::FrameTooLarge, 0, 0},
        {"kind 0", {1, 0, 0, 0, 0}, Error::InvalidFrame, 0, 0},
        {"kind 1", {32, 0, 0, 0, 1}, Error::None, 31, 1},
        {"kind 29", {1, 0, 0, 0, 29}, Error::None, 0, 29},
        {"kind 30", {1, 0, 0, 0, 30}, Error::None, 0, 30},
        {"kind 31", {1, 0, 0, 0, 31}, Error::InvalidFrame, 0, 0},
        {"kind 0x80", {1, 0, 0, 0, 0x80}, Error::InvalidFrame, 0, 0},
        {"kind 0xff", {1, 0, 0, 0, 0xff}, Error::InvalidFrame, 0, 0},
        {"empty stream", {}, Error::EndOfStream, 0, 0},
        {"cut inside the length", {1, 0, 0}, Error::EndOfStream, 0, 0},
        {"cut before the kind", {1, 0, 0, 0}, Error::EndOfStream, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One-byte reads make every header field cross read boundaries, so a stream cut after 0, 3
        // or 4 bytes must come out as EndOfStream rather than a short value.
        MemorySource source(c.bytes, 1);
        BufferedReader reader(source);
        auto header = read_frame_header(reader);
        if (c.error != Error::None) {
            ASSERT_FALSE(header);
            // Comparing error_name results makes a failure print readable names rather than raw
            // enum values.
            EXPECT_EQ(error_name(header.error()), error_name(c.error));
        } else {
            ASSERT_TRUE(header) << error_name(header.error());
            EXPECT_EQ(header->payload_length, c.payload_length);
            EXPECT_EQ(uint8_t(header->kind), c.kind);
        }
    }
}

TEST(FrameHeader, StreamCutInsidePayloadIsEndOfStream) {
    // A peer announcing the largest frame and sending three bytes costs
    // neither a 64 MiB buffer nor a hang.
    for (uint32_t length : {11u, 0x4000000u}) {
        // Length 11 announces a 10-byte payload and 0x4000000 the largest one; either way only 3
        // payload bytes follow.
        std::vector<uint8_t> bytes(5);
        put_u32(bytes.data(), length);
        bytes[4] = uint8_t(FrameKind::client_request);
        bytes.insert(bytes.end(), {'a', 'b', 'c'});
        MemorySource source(bytes);
        BufferedReader reader(source);
        auto frame = read_frame(reader);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), Error::EndOfStream);
    }
}

// Records the largest read it was asked for: a reader that sized its buffer
// by the announced length would ask for all of it at once.
class RecordingSource : public ByteSource {
public:
    explicit RecordingSource(std::vector<uint8_t> data) : inner_(std::move(data)) {}
    Result<size_t> read_some(std::span<uint8_t> out) override {
        // Keeps the peak request size, which the test below expects to stay within
        // kStreamBufferBytes.
        largest = std::max(largest, out.size());
        return inner_.read_some(out);
    }
    // Zero until the first read.
    size_t largest = 0;

private:
    MemorySource inner_;
};

// The bytes the allocator holds in blocks mapped on their own, where a
// buffer the size of a large frame lives (zero under a sanitizer's
// allocator, where the check below then proves nothing).
size_t mapped_heap_bytes() { return mallinfo2().hblkhd; }

// The header claims 0x4000000 bytes but only 200,000 bytes of 0x33 follow, so the read ends in
// EndOfStream. The callback given to read_frame samples the mapped heap each time it is called and
// keeps the peak, which must rise by less than 1 MiB.
TEST(FrameHeader, PayloadBufferGrowsOnlyAsBytesArrive) {
    std::vector<uint8_t> bytes(5);
    put_u32(bytes.data(), 0x4000000);
    bytes[4] = uint8_t(FrameKind::transfer_chunk);
    bytes.resize(5 + 200000, 0x33);
    RecordingSource source(bytes);
    BufferedReader reader(source);
    const size_t mapped_before = mapped_heap_bytes();
    size_t mapped_most = mapped_before;
    auto frame = read_frame(reader, [&] { mapped_most = std::max(mapped_most, mapped_heap_bytes()); });
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), Error::EndOfStream);
    // No single read asks for more than the stream buffer, so the announced length never decides a
    // read size.
    EXPECT_LE(source.largest, kStreamBufferBytes);
    // 200,000 bytes came of the 64 MiB claimed.
    EXPECT_LT(mapped_most - mapped_before, size_t(1) << 20);
}

// write_frame stores the payload size plus one as the length, so a 0x3ffffff payload fills the
// 0x4000000 limit and a 0x4000000 payload is refused. A refused frame must leave the sink empty
// even after flush, and a later end frame (length 1, kind 10) must appear alone.
TEST(WriteFrame, WritesHeaderAndPayloadUpToTheLimit) {
    struct Case {
        size_t payload;
        Error error;
    };
    const Case cases[] = {{0, Error::None}, {1, Error::None}, {0x3ffffff, Error::None},
                          {0x4000000, Error::FrameTooLarge}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        MemorySink sink;
        BufferedWriter writer(sink);
        std::vector<uint8_t> payload(c.payload, 0x5a);
        Status st = write_frame(writer, FrameKind::transfer_chunk, payload);
        ASSERT_TRUE(writer.flush());
        if (c.error != Error::None) {
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), c.error);
            EXPECT_TRUE(sink.bytes.empty());
            // The stream stays usable after a refused frame.
            ASSERT_TRUE(write_frame(writer, FrameKind::transfer_end, {}));
            ASSERT_TRUE(writer.flush());
            EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{1, 0, 0, 0, 10}));
            continue;
        }
        ASSERT_TRUE(st);
        ASSERT_EQ(sink.bytes.size(), c.payload + 5);
        EXPECT_EQ(get_u32(sink.bytes.data()), c.payload + 1);
        EXPECT_EQ(sink.bytes[4], uint8_t(FrameKind::transfer_chunk));
        // Accepted frames are read back through 4096-byte reads to confirm the round trip keeps
        // kind and payload.
        MemorySource source(std::move(sink.bytes), 4096);
        BufferedReader reader(source);
        auto frame = read_frame(reader);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, FrameKind::transfer_chunk);
        EXPECT_EQ(frame->payload, payload);
    }
}

// An empty payload gives length 1, which covers only the kind byte, so an end frame is just its 5
// header bytes.
TEST(WriteFrame, EndFramesAreFiveBytes) {
    for (FrameKind kind : {FrameKind::transfer_end, FrameKind::backup_end}) {
        MemorySink sink;
        BufferedWriter writer(sink);
        ASSERT_TRUE(write_frame(writer, kind, {}));
        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(sink.bytes, (std::vector<uint8_t>{1, 0, 0, 0, uint8_t(kind)}));
    }
}

// Buffers of 16 bytes and 7-byte reads split frames across refills and read calls. The 100000-byte
// response is far larger than either buffer. The stream ends exactly on a frame boundary, so one
// more header read is EndOfStream.
TEST(WriteFrame, SeveralFramesReadBackInOrderThroughTinyReads) {
    MemorySink sink;
    BufferedWriter writer(sink, 16);
    const std::vector<std::pair<FrameKind, std::string>> frames = {
        {FrameKind::client_request, "{\"op\":\"status\"}"},
        {FrameKind::payload_ack, std::string(32, 'h')},
        {FrameKind::transfer_end, ""},
        {FrameKind::client_response, std::string(100000, 'r')},
    };
    for (const auto& [kind, text] : frames) ASSERT_TRUE(write_frame(writer, kind, test::to_bytes(text)));
    ASSERT_TRUE(writer.flush());
    MemorySource source(std::move(sink.bytes), 7);
    BufferedReader reader(source, 16);
    for (const auto& [kind, text] : frames) {
        auto frame = read_frame(reader);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->kind, kind);
        EXPECT_EQ(frame->payload, test::to_bytes(text));
    }
    auto end = read_frame_header(reader);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), Error::EndOfStream);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// encode_frame joins its parts after the header: two 8-byte parts give a 16-byte payload and 21
// bytes in all, with payload[7] and payload[8] on either side of the seam. view_whole_frame needs
// the length field to match the buffer exactly, so a frame one byte short or long is InvalidFrame,
// as are kinds 0 and 31.
TEST(WholeFrame, EncodedFramesViewBackAndMalformedOnesAreRefused) {
    std::vector<uint8_t> id(8, 7), slot(8, 9);
    auto frame = encode_frame(FrameKind::commit_notice, {id, slot});
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), 21u);
    auto view = view_whole_frame(*frame);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->kind, FrameKind::commit_notice);
    ASSERT_EQ(view->payload.size(), 16u);
    EXPECT_EQ(view->payload[7], 7);
    EXPECT_EQ(view->payload[8], 9);

    auto empty = encode_frame(FrameKind::transfer_end, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (std::vector<uint8_t>{1, 0, 0, 0, 10}));

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case bad[] = {
        {"shorter than a header", {1, 0, 0, 0}},
        {"length says more", {2, 0, 0, 0, 10}},
        {"length says less", {1, 0, 0, 0, 10, 0}},
        {"kind 0", {1, 0, 0, 0, 0}},
        {"kind 31", {1, 0, 0, 0, 31}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        auto v = view_whole_frame(c.bytes);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), Error::InvalidFrame);
    }
    // Two halves of 0x2000000 bytes are one byte too many together; parts
    // that add up to exactly the limit fill the largest frame.
    std::vector<uint8_t> half(0x2000000, 1);
    auto too_large = encode_frame(FrameKind::transfer_chunk, {half, half});
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), Error::FrameTooLarge);
    std::span<const uint8_t> short_half(half.data(), half.size() - 1);
    auto largest = encode_frame(FrameKind::transfer_chunk, {half, short_half});
    ASSERT_TRUE(largest);
    // With one byte less, the payload is 0x3ffffff and the length field reads 0x4000000.
    EXPECT_EQ(get_u32(largest->data()), 0x4000000u);
    EXPECT_TRUE(view_whole_frame(*largest));
    // One byte beyond the largest frame is refused, even with a length field
    // that covers it.
    largest->push_back(0);
    put_u32(largest->data(), 0x4000001);
    auto beyond = view_whole_frame(*largest);
    ASSERT_FALSE(beyond);
    // The size check decides here, so the error is FrameTooLarge, not InvalidFrame.
    EXPECT_EQ(beyond.error(), Error::FrameTooLarge);
}

}  // namespace
}  // namespace qv
