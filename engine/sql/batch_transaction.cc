/*
 * Queues SQL statements and their parameters for one replicated write by copying the text and each
 * text or blob parameter's bytes into the batch's arena, so the caller's buffers need not outlive
 * add. add runs its limit checks before copying anything, sizing each statement with
 * statement_input_bytes; commit checks role and state, closes the batch and hands the whole list
 * to execute_write.
 */
#include "engine/sql/batch_transaction.h"

#include <algorithm>
#include <new>

namespace qv {

namespace {

// Saturates, so that an absurd size is refused rather than wrapped.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// For example, 20 bytes of SQL with one integer and one 5-byte text parameter count 20 + 24 + 5 =
// 49.
uint64_t statement_input_bytes(std::string_view sql, std::span<const TypedValue> params) {
    uint64_t size = sql.size();
    for (const TypedValue& v : params) {
        bool bytes = v.tag == ValueType::Text || v.tag == ValueType::Blob;
        size = add_saturating(size, bytes ? v.payload.bytes.length : kFixedValueInputBytes);
    }
    return size;
}

}  // namespace

Status BatchTransaction::add(std::string_view sql, std::span<const TypedValue> params) {
    if (finished_) return fail(Error::TransactionFinished);
    if (statements_.size() >= kMaxBatchStatements) return fail(Error::TooManyStatements);
    uint64_t size = statement_input_bytes(sql, params);
    // Saturating here too, so a statement sized at UINT64_MAX cannot wrap the running total below
    // the limit.
    if (add_saturating(input_bytes_, size) > kMaxBatchInputBytes) return fail(Error::TransactionInputTooLarge);

    try {
        // Doubling: growing by one would copy the whole list on every add.
        if (statements_.size() == statements_.capacity()) {
            // Capacity goes 16, 32, 64 and so on; reserving before the copies means the push_back
            // below needs no reallocation.
            statements_.reserve(std::max<size_t>(16, statements_.capacity() * 2));
        }
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    }
    // What a failed copy took stays in the arena until the batch closes; the
    // size limit above bounds it.
    const char* text = arena_.copy(sql, false);
    TypedValue* values = arena_.allocate_array<TypedValue>(params.size());
    // Both allocations are tested together; whichever one succeeded stays in the arena.
    if (text == nullptr || values == nullptr) return fail(Error::OutOfMemory);
    for (size_t i = 0; i < params.size(); i++) {
        const TypedValue& v = params[i];
        if (v.tag != ValueType::Text && v.tag != ValueType::Blob) {
            values[i] = v;
            continue;
        }
        const uint8_t* bytes = v.payload.bytes.data;
        uint64_t length = v.payload.bytes.length;
        const char* copy = arena_.copy({reinterpret_cast<const char*>(bytes), length}, false);
        if (copy == nullptr) return fail(Error::OutOfMemory);
        values[i] = v.tag == ValueType::Text ? TypedValue::of_text(copy, length) : TypedValue::of_blob(copy, length);
    }
    statements_.push_back({text, sql.size(), values, params.size()});
    // Counted only after every copy succeeded, so an earlier refusal leaves the total unchanged.
    input_bytes_ += size;
    return ok();
}

Result<WriteOutcome> BatchTransaction::commit(Engine& engine) {
    if (!engine.capabilities.serves_writes) return fail(Error::RoleCannotWrite);
    if (finished_) return fail(Error::TransactionFinished);
    if (statements_.empty()) return fail(Error::EmptyTransaction);
    finished_ = true;
    return execute_write(engine, true, WriteRequest::of_statements(statements_), SessionKey{}, nullptr);
}

}  // namespace qv
