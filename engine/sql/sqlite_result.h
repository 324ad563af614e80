// How every caller reads the result of an SQLite call. The connections run
// with extended result codes, so an extended busy code (517, 262, ...) is not
// exactly 5 or 6 and reads as SqliteError; the status mapping then derives its
// category from the primary code in its low byte.
#pragma once

#include "util/result.h"

namespace qv {

inline Status sqlite_result(int rc) {
    switch (rc) {
        case 0:    // SQLITE_OK
        case 100:  // SQLITE_ROW
        case 101:  // SQLITE_DONE
            return ok();
        case 5:  // SQLITE_BUSY
        case 6:  // SQLITE_LOCKED
            return fail(Error::SqliteBusy);
        case 9:  // SQLITE_INTERRUPT
            return fail(Error::SqliteInterrupted);
        case 21:  // SQLITE_MISUSE
            return fail(Error::SqliteMisuse);
        default:
            return fail(Error::SqliteError);
    }
}

}  // namespace qv
