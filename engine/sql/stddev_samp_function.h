// stddev_samp(value): the sample standard deviation, as an aggregate and as a
// window function whose inverse step lets a sliding window drop its oldest
// value without recomputing.
#pragma once

#include <sqlite3.h>

namespace qv {

void stddev_samp_step(sqlite3_context* context, int argc, sqlite3_value** argv);
void stddev_samp_inverse(sqlite3_context* context, int argc, sqlite3_value** argv);
// Value and final are the same: NULL for no values, 0.0 for one.
void stddev_samp_value(sqlite3_context* context);

}  // namespace qv
