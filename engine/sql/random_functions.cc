/*
 * SQLite's random() and randomblob() are replaced here by versions that draw from
 * platform::random_bytes_buffered. A failed draw is reported as an SQL error instead of producing
 * a value.
 */
#include "engine/sql/random_functions.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "platform/random.h"

namespace qv {
namespace {

void result_random_source_failed(sqlite3_context* context) {
    sqlite3_result_error(context, "random source failed", -1);
}

}  // namespace

void random_function(sqlite3_context* context, int, sqlite3_value**) {
    uint8_t bytes[8];
    if (!platform::random_bytes_buffered(bytes)) {
        result_random_source_failed(context);
        return;
    }
    int64_t r;
    std::memcpy(&r, bytes, sizeof r);
    // Negative values have their sign bit masked off and are negated, so the
    // smallest integer never comes out.
    if (r < 0) r = -(r & std::numeric_limits<int64_t>::max());
    // Example: r = -1 (all bits set) becomes -INT64_MAX, which is INT64_MIN + 1. r = INT64_MIN
    // masks to 0, so that draw yields 0.
    sqlite3_result_int64(context, r);
}

void randomblob_function(sqlite3_context* context, int, sqlite3_value** argv) {
    int64_t n = sqlite3_value_int64(argv[0]);
    if (n < 1) n = 1;
    if (n > sqlite3_limit(sqlite3_context_db_handle(context), SQLITE_LIMIT_LENGTH, -1)) {
        sqlite3_result_error_toobig(context);
        return;
    }
    auto* blob = static_cast<uint8_t*>(sqlite3_malloc64(uint64_t(n)));
    if (blob == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    // On success, sqlite3_result_blob64 takes the buffer with sqlite3_free as its destructor, so
    // it is freed here only when the draw fails.
    if (!platform::random_bytes_buffered(std::span(blob, size_t(n)))) {
        sqlite3_free(blob);
        result_random_source_failed(context);
        return;
    }
    sqlite3_result_blob64(context, blob, uint64_t(n), sqlite3_free);
}

}  // namespace qv
