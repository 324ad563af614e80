#include "engine/sql/stddev_samp_function.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/sql/function_result.h"

namespace qv {
namespace {

// Welford's running form: adding and removing values never sums squares of
// large numbers, so the variance keeps its precision.
struct StddevState {
    uint64_t count;
    double mean;
    double m2;  // sum of squared deviations from the mean
};

StddevState* state_of(sqlite3_context* context) {
    return static_cast<StddevState*>(sqlite3_aggregate_context(context, sizeof(StddevState)));
}

}  // namespace

void stddev_samp_step(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    if (!is_numeric(argv[0])) {
        result_argument_error(context, "stddev_samp: value must be numeric");
        return;
    }
    double value = sqlite3_value_double(argv[0]);
    if (!std::isfinite(value)) {
        result_argument_error(context, "stddev_samp: value must be finite");
        return;
    }
    StddevState* s = state_of(context);
    if (s == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    s->count++;
    double delta = value - s->mean;
    s->mean += delta / static_cast<double>(s->count);
    s->m2 += (value - s->mean) * delta;
}

void stddev_samp_inverse(sqlite3_context* context, int, sqlite3_value** argv) {
    // The step refused what is not numeric, so such a value never joined.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || !is_numeric(argv[0])) return;
    double value = sqlite3_value_double(argv[0]);
    StddevState* s = state_of(context);
    if (s == nullptr) {
        sqlite3_result_error_nomem(context);
        return;
    }
    if (s->count == 0) {
        sqlite3_result_error(context, "stddev_samp: internal state error", -1);
        return;
    }
    if (s->count == 1) {
        *s = StddevState{};
        return;
    }
    s->count--;
    double old_mean = s->mean;
    s->mean = old_mean - (value - old_mean) / static_cast<double>(s->count);
    s->m2 -= (value - s->mean) * (value - old_mean);
    if (s->m2 < 0.0) {
        // Rounding leaves small negative noise; anything larger means the
        // window removed a value it never added.
        if (s->m2 < -1e-8 * std::max(value * value, 1.0)) {
            sqlite3_result_error(context, "stddev_samp: internal state error", -1);
            return;
        }
        s->m2 = 0.0;
    }
}

void stddev_samp_value(sqlite3_context* context) {
    // Size 0: no state is allocated for a group that never saw a value.
    auto* s = static_cast<StddevState*>(sqlite3_aggregate_context(context, 0));
    if (s == nullptr || s->count == 0) {
        sqlite3_result_null(context);
        return;
    }
    if (s->count == 1) {
        sqlite3_result_double(context, 0.0);
        return;
    }
    sqlite3_result_double(context, std::sqrt(s->m2 / static_cast<double>(s->count - 1)));
}

}  // namespace qv
