// SHA-256, HMAC-SHA-256 and CRC-32 (IEEE). The digest functions take several
// parts, hashed as if concatenated, so callers never copy fields together.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qv {

using Digest = std::array<uint8_t, 32>;
using ByteSpan = std::span<const uint8_t>;

Digest sha256(std::initializer_list<ByteSpan> parts);
Digest hmac_sha256(ByteSpan key, std::initializer_list<ByteSpan> parts);

// Incremental SHA-256 for data that arrives piece by piece (files, streams).
// reset() starts a new digest on the same context, so a caller that hashes
// often allocates nothing per digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void reset();
    void update(ByteSpan data);
    Digest finish();

private:
    void* ctx_;
};

// Incremental HMAC-SHA-256, for a message that is sent or received piece by
// piece: the MAC of a large frame is computed as its bytes move.
class HmacSha256 {
public:
    explicit HmacSha256(ByteSpan key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    // Starts a new MAC under the same key, without keying the context again.
    void restart();
    void update(ByteSpan data);
    Digest finish();

private:
    void* ctx_;
};

// CRC-32 with the IEEE polynomial (zlib's crc32); `seed` continues a CRC.
uint32_t crc32(ByteSpan data, uint32_t seed = 0);

// Constant-time equality of two equal-length byte strings (MACs, proofs).
bool equal_constant_time(ByteSpan a, ByteSpan b);

// Overwrites memory that held a secret, in a way the compiler keeps.
void wipe(void* p, size_t n);

}  // namespace qv
