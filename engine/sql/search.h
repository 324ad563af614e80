// Hybrid search on an engine's SQL side: the request's statement run as a
// read without limits.
#pragma once

#include "engine/api/arena.h"
#include "engine/api/value_table.h"
#include "engine/sql/read_query.h"
#include "engine/sql/search_request.h"
#include "util/result.h"

namespace qv {

// Columns: item_id, the score (score, exact_distance or fused_score), then
// the metadata columns in request order (NULL for an item without a
// metadata row).
Result<ValueTable> run_search(const ReadSource& source, MemorySource& memory, const SearchRequest& request,
                              const QueryLimits& limits = {});

}  // namespace qv
