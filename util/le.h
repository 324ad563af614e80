// Fixed-width little-endian encoding. Every file and frame format of the
// system uses these; nobody shifts bytes by hand in a format file.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

inline void put_u16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t get_u32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

// Appends little-endian fields to a growing byte vector.
class ByteWriter {
public:
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { grow(2, [&](uint8_t* p) { put_u16(p, v); }); }
    void u32(uint32_t v) { grow(4, [&](uint8_t* p) { put_u32(p, v); }); }
    void u64(uint64_t v) { grow(8, [&](uint8_t* p) { put_u64(p, v); }); }
    void i64(int64_t v) { u64(uint64_t(v)); }
    void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
    void zeros(size_t n) { out_.insert(out_.end(), n, 0); }
    size_t size() const { return out_.size(); }

private:
    template <class F>
    void grow(size_t n, F f) {
        size_t at = out_.size();
        out_.resize(at + n);
        f(out_.data() + at);
    }
    std::vector<uint8_t>& out_;
};

// Reads little-endian fields from a byte span. A read past the end sets the
// reader's failed flag and yields zeros; callers check ok() once at the end
// of a fixed-shape record or before acting on a length.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t u8() { const uint8_t* p = take(1); return p ? p[0] : 0; }
    uint16_t u16() { const uint8_t* p = take(2); return p ? get_u16(p) : 0; }
    uint32_t u32() { const uint8_t* p = take(4); return p ? get_u32(p) : 0; }
    uint64_t u64() { const uint8_t* p = take(8); return p ? get_u64(p) : 0; }
    int64_t i64() { return int64_t(u64()); }
    // A view of the next n bytes (empty and failed when fewer remain).
    std::span<const uint8_t> bytes(size_t n) {
        const uint8_t* p = take(n);
        return p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
    }
    void copy(uint8_t* dst, size_t n) {
        const uint8_t* p = take(n);
        if (p) std::memcpy(dst, p, n); else std::memset(dst, 0, n);
    }
    size_t remaining() const { return failed_ ? 0 : in_.size() - pos_; }
    size_t position() const { return pos_; }
    bool ok() const { return !failed_; }
    bool at_end() const { return !failed_ && pos_ == in_.size(); }

private:
    const uint8_t* take(size_t n) {
        if (failed_ || in_.size() - pos_ < n) { failed_ = true; return nullptr; }
        const uint8_t* p = in_.data() + pos_;
        pos_ += n;
        return p;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace qv
