// A batch transaction: statements with their parameters queued in memory and
// submitted at commit as one replicated write. Nothing touches the database
// before the commit.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/api/arena.h"
#include "engine/api/typed_value.h"
#include "engine/engine.h"
#include "engine/sql/write_path.h"
#include "util/result.h"

namespace qv {

inline constexpr uint64_t kMaxBatchStatements = 1024;
inline constexpr uint64_t kMaxBatchInputBytes = uint64_t(64) << 20;
// What a NULL, integer or real parameter counts towards the batch's size.
inline constexpr uint64_t kFixedValueInputBytes = 24;

// Open until the first commit attempt, finished after it whatever its
// outcome, so a failed commit cannot be committed again.
class BatchTransaction {
public:
    explicit BatchTransaction(MemorySource& memory = heap_memory()) : arena_(memory) {}
    BatchTransaction(const BatchTransaction&) = delete;
    BatchTransaction& operator=(const BatchTransaction&) = delete;

    // Copies the text and the parameters (with their bytes) into the batch.
    // In order: TransactionFinished, TooManyStatements, then
    // TransactionInputTooLarge when the batch would exceed 64 MiB counting
    // the text, each text or blob parameter's bytes and 24 for any other
    // parameter; OutOfMemory. A refused statement leaves the batch as it was.
    Status add(std::string_view sql, std::span<const TypedValue> params);

    // RoleCannotWrite, TransactionFinished, EmptyTransaction; otherwise marks
    // the batch finished and runs every statement in order as one write under
    // the capture contract. A failure commits nothing.
    Result<WriteOutcome> commit(Engine& engine);

    std::span<const SqlStatement> statements() const { return statements_; }
    uint64_t input_bytes() const { return input_bytes_; }
    bool finished() const { return finished_; }

private:
    Arena arena_;
    std::vector<SqlStatement> statements_;
    uint64_t input_bytes_ = 0;
    bool finished_ = false;
};

}  // namespace qv
