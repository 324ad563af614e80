// Converting the caller's CValue parameters into the engine's TypedValues.
// Text and blob bytes are borrowed from the caller, not copied: the list lives
// for one call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/api/c_value.h"
#include "engine/api/typed_value.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kMaxParamValues = 65536;
inline constexpr uint64_t kMaxValueBytes = uint64_t(64) << 20;

// A short list lives inside the object: most calls bind a few values, and a
// heap block for them on every call would cost more than the binding.
class ParamList {
public:
    static constexpr uint64_t kInline = 8;

    ParamList() = default;
    // OutOfMemory when a long list gets no heap block.
    static Result<ParamList> of_size(uint64_t count);

    std::span<const TypedValue> values() const { return {data(), count_}; }
    std::span<TypedValue> values() { return {data(), count_}; }
    uint64_t count() const { return count_; }

private:
    TypedValue* data() { return heap_ ? heap_.get() : inline_.data(); }
    const TypedValue* data() const { return heap_ ? heap_.get() : inline_.data(); }

    std::array<TypedValue, kInline> inline_{};
    std::unique_ptr<TypedValue[]> heap_;
    uint64_t count_ = 0;
};

// Checks in order: count 0 is an empty list whatever `values` is; a null
// array is NullValues; more than 65,536 values is TooManyValues; then each
// value: a text or blob above 64 MiB is ValueTooLarge, null bytes with a
// length above 0 NullValueBytes, a type above 4 InvalidValueType.
Result<ParamList> convert_c_values(const CValue* values, uint64_t count);

}  // namespace qv
