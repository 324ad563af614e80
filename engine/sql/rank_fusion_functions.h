// Score fusion for hybrid search: reciprocal-rank fusion of one rank (rrf)
// and distribution-based score fusion of one score (dbsf).
#pragma once

#include <sqlite3.h>

namespace qv {

// rrf(rank [, k [, weight]]) = weight / (k + rank); k 60 and weight 1 by default.
void rrf_function(sqlite3_context* context, int argc, sqlite3_value** argv);

// dbsf(score, mean, stddev [, weight]) = weight * ((score - mean) / (6 stddev) + 0.5),
// or weight * 0.5 for a zero stddev.
void dbsf_function(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace qv
