// What every fuzz target defines, and the helpers they share. A target
// decodes its input; when the decoder accepts it and an encoder exists, it
// encodes the result and decodes that again, and any difference aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_stream.h"

namespace qv::fuzz {

using Bytes = std::vector<uint8_t>;

// Defined by each target: one input, and the seed corpus made by the
// project's own encoders.
void fuzz_one(std::span<const uint8_t> input);
std::vector<Bytes> seed_inputs();

// Ends the run with a message naming the broken round trip.
[[noreturn]] void mismatch(const char* what);
inline void require(bool holds, const char* what) {
    if (!holds) mismatch(what);
}

inline std::string_view as_text(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A selector byte in front of the rest, for targets that fuzz several
// decoders of one family.
inline Bytes tagged(uint8_t tag, std::span<const uint8_t> rest) {
    Bytes out{tag};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The input as a stream that ends where the input does.
class InputSource : public ByteSource {
public:
    explicit InputSource(std::span<const uint8_t> input) : input_(input) {}
    Result<size_t> read_some(std::span<uint8_t> out) override;

private:
    std::span<const uint8_t> input_;
};

// Keeps what is written.
class KeptSink : public ByteSink {
public:
    Status write_all(std::span<const uint8_t> data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return ok();
    }
    Bytes bytes;
};

// A scratch directory for the targets that decode files, made once per
// process and emptied by the caller between inputs.
const std::string& scratch_dir();

}  // namespace qv::fuzz
