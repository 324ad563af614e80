/*
 * SQL scalar functions that score one search result for hybrid ranking. Each one first returns
 * NULL for any NULL argument. It then checks every argument's type, and only after that the
 * ranges. Any bad argument goes through result_argument_error, so it fails the statement as a
 * constraint error instead of yielding a score.
 */
#include "engine/sql/rank_fusion_functions.h"

#include <cmath>

#include "engine/sql/function_result.h"

namespace qv {
namespace {

// NULL wins over every type check, so rrf(NULL, 'x') returns NULL, not an error.
bool any_null(int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; i++) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    }
    return false;
}

}  // namespace

void rrf_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) {
        sqlite3_result_null(context);
        return;
    }
    // A rank is a position: a real, even 1.0, is refused.
    if (sqlite3_value_numeric_type(argv[0]) != SQLITE_INTEGER) {
        result_argument_error(context, "rrf: rank must be a positive integer");
        return;
    }
    double k = 60.0;
    double weight = 1.0;
    if (argc >= 2) {
        if (!is_numeric(argv[1])) {
            result_argument_error(context, "rrf: k must be numeric");
            return;
        }
        k = sqlite3_value_double(argv[1]);
    }
    if (argc >= 3) {
        if (!is_numeric(argv[2])) {
            result_argument_error(context, "rrf: weight must be numeric");
            return;
        }
        weight = sqlite3_value_double(argv[2]);
    }
    // The integer type has already been checked, so this reads the rank exactly. A text such as
    // '3' passes as 3.
    sqlite3_int64 rank = sqlite3_value_int64(argv[0]);
    if (rank < 1) {
        result_argument_error(context, "rrf: rank must be a positive integer");
        return;
    }
    if (!std::isfinite(k) || k <= 0.0) {
        result_argument_error(context, "rrf: k must be finite and greater than zero");
        return;
    }
    if (!std::isfinite(weight) || weight < 0.0) {
        result_argument_error(context, "rrf: weight must be finite and nonnegative");
        return;
    }
    // Example: rank 1 with the defaults gives 1 / 61 ≈ 0.0164. Rank 10 with k 20 and weight 2
    // gives 2 / 30 ≈ 0.0667.
    sqlite3_result_double(context, weight / (k + static_cast<double>(rank)));
}

void dbsf_function(sqlite3_context* context, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) {
        sqlite3_result_null(context);
        return;
    }
    // The loop below picks a message by argument position, so the first non-numeric argument names
    // itself.
    static const char* const kTypeErrors[] = {
        "dbsf: score must be numeric",
        "dbsf: mean must be numeric",
        "dbsf: stddev must be numeric",
        "dbsf: weight must be numeric",
    };
    for (int i = 0; i < argc; i++) {
        if (!is_numeric(argv[i])) {
            result_argument_error(context, kTypeErrors[i]);
            return;
        }
    }
    double score = sqlite3_value_double(argv[0]);
    double mean = sqlite3_value_double(argv[1]);
    double stddev = sqlite3_value_double(argv[2]);
    double weight = argc >= 4 ? sqlite3_value_double(argv[3]) : 1.0;
    if (!std::isfinite(score) || !std::isfinite(mean)) {
        result_argument_error(context, "dbsf: score and mean must be finite");
        return;
    }
    if (!std::isfinite(stddev) || stddev < 0.0) {
        result_argument_error(context, "dbsf: stddev must be finite and nonnegative");
        return;
    }
    if (!std::isfinite(weight) || weight < 0.0) {
        result_argument_error(context, "dbsf: weight must be finite and nonnegative");
        return;
    }
    // Three standard deviations either side of the mean span 0 .. weight.
    if (stddev == 0.0) {
        // With no spread, every score maps to the midpoint, and the division by zero is avoided.
        sqlite3_result_double(context, weight * 0.5);
        return;
    }
    // Example: score 0.9, mean 0.5, stddev 0.1, weight 1 gives 0.4 / 0.6 + 0.5 ≈ 1.167. Nothing
    // clamps the result, so scores beyond three deviations fall outside 0 .. weight.
    sqlite3_result_double(context, weight * ((score - mean) / (6.0 * stddev) + 0.5));
}

}  // namespace qv
