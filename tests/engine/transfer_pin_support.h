// A sender's pin taken in one go, for an engine that nothing else drives.
#pragma once

#include "engine/transfer_pin.h"

namespace qv::test {

inline Result<TransferPin> pin_whole_image(Engine& e) {
    QV_ASSIGN_OR_RETURN(TransferPin pin, begin_transfer_pin(e));
    Status copied = copy_transfer_pin(*e.fs, pin);
    end_transfer_pin(e, pin);
    if (!copied) {
        release_transfer_pin(*e.fs, e.data_dir.root(), pin);
        return fail(copied.error());
    }
    return pin;
}

}  // namespace qv::test
