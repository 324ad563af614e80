// Plain frames, whole in one buffer or read from a stream, and the hello
// every connection starts with.
#include "tests/fuzz/fuzz_target.h"
#include "transport/buffered_io.h"
#include "transport/frame_format.h"
#include "transport/hello_format.h"

namespace qv::fuzz {

namespace {

// These are the selector values for the first input byte; tag_count is the modulus fuzz_one
// applies to it.
enum Tag : uint8_t { whole_frame = 0, streamed_frames = 1, hello = 2, read_hello_frame = 3, tag_count };

void whole(std::span<const uint8_t> input) {
    auto view = view_whole_frame(input);
    if (!view) return;
    // The comparison covers the whole input, so trailing bytes that view_whole_frame let through
    // would abort here.
    auto again = encode_frame(view->kind, {view->payload});
    require(again && std::equal(again->begin(), again->end(), input.begin(), input.end()), "whole frame bytes");
}

// Reads successive frames from one stream and re-encodes each one; viewing that encoding as a
// whole frame must give back the same kind and payload.
void streamed(std::span<const uint8_t> input) {
    InputSource source(input);
    BufferedReader in(source);
    // A bounded number, as every frame needs at least its header.
    for (int i = 0; i < 64; i++) {
        // A read that yields no frame ends this input without any check.
        auto frame = read_frame(in);
        if (!frame) return;
        auto again = encode_frame(frame->kind, {frame->payload});
        // encode_frame returns an optional, so a frame that read_frame accepted but the encoder
        // refuses aborts the run.
        require(again.has_value(), "read frame encodes");
        auto view = view_whole_frame(*again);
        require(view && view->kind == frame->kind &&
                    std::equal(view->payload.begin(), view->payload.end(), frame->payload.begin(),
                               frame->payload.end()),
                "read frame decodes again");
    }
}

void hello_bytes(std::span<const uint8_t> input) {
    auto hello = decode_hello(input);
    if (!hello) return;
    HelloBytes again = encode_hello(*hello);
    // The whole input is compared, so a hello must decode from exactly the bytes its encoding
    // produces.
    require(std::equal(again.begin(), again.end(), input.begin(), input.end()), "hello bytes");
}

void hello_frame(std::span<const uint8_t> input) {
    InputSource source(input);
    BufferedReader in(source);
    auto received = read_hello(in);
    if (!received) return;
    HelloBytes again = encode_hello(received->hello);
    // read_hello returns both the decoded hello and the bytes it received, and re-encoding must
    // reproduce those bytes exactly.
    require(again == received->bytes, "received hello bytes");
}

}  // namespace

void fuzz_one(std::span<const uint8_t> input) {
    // An empty input has no selector byte, so it is skipped.
    if (input.empty()) return;
    std::span<const uint8_t> rest = input.subspan(1);
    switch (input[0] % tag_count) {
        case whole_frame: return whole(rest);
        case streamed_frames: return streamed(rest);
        case hello: return hello_bytes(rest);
        default: return hello_frame(rest);
    }
}

std::vector<Bytes> seed_inputs() {
    Hello h;
    h.connection_class = ConnectionClass::node;
    h.node_id = 3;
    for (size_t i = 0; i < h.database_id.size(); i++) h.database_id[i] = uint8_t(0x40 + i);
    h.configuration_id = 9;
    HelloBytes hello_payload = encode_hello(h);
    Bytes payload = to_bytes("{\"op\":\"status\"}");
    Bytes frame = encode_frame(FrameKind::client_request, {payload}).value();
    Bytes first_frame = encode_frame(FrameKind::hello, {hello_payload}).value();
    // A transfer_end frame with no payload seeds the zero-length case for the whole-frame decoder.
    Bytes empty = encode_frame(FrameKind::transfer_end, {}).value();
    // A client request followed by the empty frame, so the streamed target reads more than one
    // frame from a single seed.
    Bytes two = frame;
    two.insert(two.end(), empty.begin(), empty.end());
    // The raw hello payload seeds decode_hello, while first_frame wraps the same payload in a
    // hello frame for read_hello.
    return {tagged(whole_frame, frame), tagged(whole_frame, empty), tagged(streamed_frames, two),
            tagged(hello, hello_payload), tagged(read_hello_frame, first_frame)};
}

}  // namespace qv::fuzz
