// Arena: a region that owns every buffer of one result or record and frees
// them all at once. Its chunks come from a MemorySource, the process heap
// unless the caller gives another (tests give one that runs out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace qv {

class MemorySource {
public:
    // Null when the memory cannot be had.
    virtual void* allocate(size_t bytes) = 0;
    virtual void release(void* block) = 0;

protected:
    ~MemorySource() = default;
};

MemorySource& heap_memory();

class Arena {
public:
    explicit Arena(MemorySource& source = heap_memory()) : source_(&source) {}
    Arena(Arena&& other) noexcept : source_(other.source_), head_(other.head_) {
        other.head_ = nullptr;
    }
    Arena& operator=(Arena&& other) noexcept;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena() { release(); }

    // Null when the source runs out or the size overflows. Never null for a
    // size of 0 that succeeds: every buffer has an address of its own.
    void* allocate(size_t bytes, size_t align = alignof(std::max_align_t));

    // `count` zero-filled objects of an implicit-lifetime type.
    template <class T>
    T* allocate_array(size_t count) {
        static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
        if (count > SIZE_MAX / sizeof(T)) return nullptr;
        void* p = allocate(count * sizeof(T), alignof(T));
        if (p != nullptr) std::memset(p, 0, count * sizeof(T));
        return static_cast<T*>(p);
    }

    // A copy of `bytes`, with a NUL byte after it when asked.
    char* copy(std::string_view bytes, bool nul_terminate);

    // Frees every buffer; the arena stays usable and empty.
    void release();

    MemorySource& source() const { return *source_; }

private:
    struct Chunk {
        Chunk* next;
        size_t capacity;  // bytes after the header
        size_t used;
    };

    MemorySource* source_;
    Chunk* head_ = nullptr;  // the chunk that small allocations are cut from
};

}  // namespace qv
