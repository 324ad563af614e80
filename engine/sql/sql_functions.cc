#include "engine/sql/sql_functions.h"

#include <span>

#include "engine/sql/random_functions.h"
#include "engine/sql/rank_fusion_functions.h"
#include "engine/sql/stddev_samp_function.h"
#include "engine/sql/vec_distance_cosine.h"

namespace qv {
namespace {

// Names the lane scheme of the cosine distance, for search diagnostics.
void search_debug_function(sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_text(context, "simd=sse128", 11, SQLITE_STATIC);
}

struct ScalarFunction {
    const char* name;
    int arguments;
    void (*call)(sqlite3_context*, int, sqlite3_value**);
};

constexpr ScalarFunction kDeterministicFunctions[] = {
    {"rrf", 1, rrf_function},
    {"rrf", 2, rrf_function},
    {"rrf", 3, rrf_function},
    {"dbsf", 3, dbsf_function},
    {"dbsf", 4, dbsf_function},
    {"qavel_vec_distance_cosine", 2, vec_distance_cosine_function},
    {"qavel_search_debug", 0, search_debug_function},
};

// They take the place of SQLite's own, which share one generator and one
// lock among all connections of the process. Not deterministic, so SQLite
// keeps them out of indexes and generated columns, as it does its own.
constexpr ScalarFunction kRandomFunctions[] = {
    {"random", 0, random_function},
    {"randomblob", 1, randomblob_function},
};

constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
constexpr int kRandomFlags = SQLITE_UTF8 | SQLITE_INNOCUOUS;

Status register_scalars(sqlite3* connection, std::span<const ScalarFunction> functions, int flags) {
    for (const ScalarFunction& f : functions) {
        if (sqlite3_create_function_v2(connection, f.name, f.arguments, flags, nullptr, f.call, nullptr, nullptr,
                                       nullptr) != SQLITE_OK) {
            return fail(Error::SqliteError);
        }
    }
    return ok();
}

}  // namespace

Status register_sql_functions(sqlite3* connection) {
    QV_TRY(register_scalars(connection, kDeterministicFunctions, kFlags));
    QV_TRY(register_scalars(connection, kRandomFunctions, kRandomFlags));
    if (sqlite3_create_window_function(connection, "stddev_samp", 1, kFlags, nullptr,
                                       stddev_samp_step, stddev_samp_value, stddev_samp_value,
                                       stddev_samp_inverse, nullptr) != SQLITE_OK) {
        return fail(Error::SqliteError);
    }
    return ok();
}

}  // namespace qv
