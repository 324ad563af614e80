/*
 * A bump allocator that serves memory from a chain of chunks taken from a MemorySource. Each chunk
 * is a Chunk header followed by its data, and the head chunk serves new small allocations. Single
 * allocations are never freed: release returns the chunks to the source. Move assignment first
 * releases its own chain and then takes the other's.
 */
#include "engine/api/arena.h"

#include <cstdlib>
#include <utility>

namespace qv {
namespace {

// The default source over malloc and free; heap_memory returns one static instance shared by every
// caller.
class HeapMemory final : public MemorySource {
public:
    void* allocate(size_t bytes) override { return std::malloc(bytes); }
    void release(void* block) override { std::free(block); }
};

constexpr size_t kFirstChunk = 4096;
constexpr size_t kLargestChunk = size_t(1) << 20;

size_t align_up(size_t n, size_t align) { return (n + align - 1) & ~(align - 1); }

}  // namespace

MemorySource& heap_memory() {
    static HeapMemory heap;
    return heap;
}

Arena& Arena::operator=(Arena&& other) noexcept {
    // Without the self-check, a self-move would release the chain and then adopt the pointer it
    // had just freed.
    if (this != &other) {
        release();
        source_ = other.source_;
        head_ = std::exchange(other.head_, nullptr);
    }
    return *this;
}

void* Arena::allocate(size_t bytes, size_t align) {
    // Only powers of two up to max_align_t are accepted. Chunk data starts at a header rounded up
    // to max_align_t, so an offset aligned within the data is aligned in memory. A zero-byte
    // request takes one byte so each call returns a distinct pointer.
    if (align == 0 || (align & (align - 1)) != 0 || align > alignof(std::max_align_t)) return nullptr;
    if (bytes == 0) bytes = 1;
    const size_t header = align_up(sizeof(Chunk), alignof(std::max_align_t));
    if (head_ != nullptr) {
        size_t at = align_up(head_->used, align);
        // The rounded offset can exceed capacity, so it is checked before the subtraction to avoid
        // unsigned wraparound.
        if (at <= head_->capacity && bytes <= head_->capacity - at) {
            head_->used = at + bytes;
            return reinterpret_cast<char*>(head_) + header + at;
        }
    }
    if (bytes > SIZE_MAX - header) return nullptr;
    // Chunks grow geometrically so a result of many small cells costs few
    // source calls; a large buffer gets a chunk of its own behind the current
    // one, which keeps serving small allocations.
    size_t next = head_ == nullptr ? kFirstChunk : head_->capacity * 2;
    if (next > kLargestChunk) next = kLargestChunk;
    const bool own_chunk = bytes > next / 2;
    const size_t capacity = own_chunk ? bytes : next;
    auto* chunk = static_cast<Chunk*>(source_->allocate(header + capacity));
    if (chunk == nullptr) return nullptr;
    chunk->capacity = capacity;
    // The new allocation sits at offset 0, which is aligned because the data starts at a
    // max_align_t boundary.
    chunk->used = bytes;
    if (own_chunk && head_ != nullptr) {
        chunk->next = head_->next;
        head_->next = chunk;
    } else {
        chunk->next = head_;
        head_ = chunk;
    }
    return reinterpret_cast<char*>(chunk) + header;
}

char* Arena::copy(std::string_view bytes, bool nul_terminate) {
    size_t extra = nul_terminate ? 1 : 0;
    if (bytes.size() > SIZE_MAX - extra) return nullptr;
    auto* p = static_cast<char*>(allocate(bytes.size() + extra, 1));
    if (p == nullptr) return nullptr;
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    if (nul_terminate) p[bytes.size()] = '\0';
    return p;
}

void Arena::release() {
    while (head_ != nullptr) {
        Chunk* next = head_->next;
        source_->release(head_);
        head_ = next;
    }
}

}  // namespace qv
