// TxBatch: the batch transaction a caller holds between qavelbase_begin and
// qavelbase_tx_close, tied to the handle whose engine commits it.
#pragma once

#include "engine/api/native_handle.h"
#include "engine/sql/batch_transaction.h"

namespace qv {

struct TxBatch {
    explicit TxBatch(NativeHandle& h) : handle(&h) {}

    // Failures of the batch are reported here; the handle outlives the batch.
    NativeHandle* handle;
    BatchTransaction batch;
};

}  // namespace qv
