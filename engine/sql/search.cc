/*
 * Builds the request's statement and bound values in caller memory, then runs them as one ordinary
 * read under the given limits.
 */
#include "engine/sql/search.h"

#include "engine/sql/search_sql.h"

namespace qv {

Result<ValueTable> run_search(const ReadSource& source, MemorySource& memory, const SearchRequest& request,
                              const QueryLimits& limits) {
    QV_ASSIGN_OR_RETURN(SearchSql sql, build_search_sql(memory, request));
    return execute_read_query(source, memory, sql.text, sql.bound(), limits);
}

}  // namespace qv
