/*
 * Checks the rrf and dbsf fusion functions through parametrized cases, each run on a fresh memory
 * connection. A case expects a float, a NULL, or a SQLITE_CONSTRAINT failure carrying an exact
 * message, and error takes precedence over expect_null, which takes precedence over value. A last
 * test reads the lane scheme that qavel_search_debug reports.
 */
#include <cmath>

#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

// expect_null, or an error message (constraint code), or a value.
struct FusionCase {
    const char* sql;
    double value;
    // Read only when error is null; value is then left unread.
    bool expect_null;
    // When non-null, the case expects failure with exactly this message and no other field is
    // read.
    const char* error;
};

constexpr double kNoValue = 0;

class FusionFunctions : public ::testing::TestWithParam<FusionCase> {};

TEST_P(FusionFunctions, GiveTheValueNullOrMessage) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    const FusionCase& c = GetParam();
    SqlOutcome out = run_sql(db.get(), c.sql);
    if (c.error != nullptr) {
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.code, SQLITE_CONSTRAINT);
        return;
    }
    ASSERT_EQ(out.code, SQLITE_OK) << out.error;
    if (c.expect_null) {
        EXPECT_EQ(out.type, SQLITE_NULL);
        return;
    }
    ASSERT_EQ(out.type, SQLITE_FLOAT);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so quotients such as 1/61 need not
    // match bit for bit.
    EXPECT_DOUBLE_EQ(out.real, c.value);
}

// The expected values fit weight / (k + rank) with k 60 and weight 1 by default: rrf(2, 8, 5) is 5
// / 10 = 0.5. A NULL in any argument gives NULL even when other arguments are invalid, and the
// rank must be an integer, so 2.0 is refused.
INSTANTIATE_TEST_SUITE_P(
    Rrf, FusionFunctions,
    ::testing::Values(
        FusionCase{"select rrf(1)", 1.0 / 61, false, nullptr},
        FusionCase{"select rrf(3, 7)", 1.0 / 10, false, nullptr},
        FusionCase{"select rrf(2, 8, 5)", 0.5, false, nullptr},
        FusionCase{"select rrf('4', '6.0')", 0.1, false, nullptr},  // numeric texts count
        FusionCase{"select rrf(1, 60, 0)", 0.0, false, nullptr},
        FusionCase{"select rrf(1, NULL)", kNoValue, true, nullptr},
        FusionCase{"select rrf(NULL, 'x', 'y')", kNoValue, true, nullptr},
        FusionCase{"select rrf(0)", kNoValue, false, "rrf: rank must be a positive integer"},
        FusionCase{"select rrf(-3)", kNoValue, false, "rrf: rank must be a positive integer"},
        FusionCase{"select rrf(2.0)", kNoValue, false, "rrf: rank must be a positive integer"},
        FusionCase{"select rrf('two')", kNoValue, false, "rrf: rank must be a positive integer"},
        // The type tests come before the range test of the rank.
        FusionCase{"select rrf(0, 'k')", kNoValue, false, "rrf: k must be numeric"},
        FusionCase{"select rrf(1, 60, x'00')", kNoValue, false, "rrf: weight must be numeric"},
        FusionCase{"select rrf(1, 0)", kNoValue, false, "rrf: k must be finite and greater than zero"},
        FusionCase{"select rrf(1, -5)", kNoValue, false, "rrf: k must be finite and greater than zero"},
        FusionCase{"select rrf(1, 1e999)", kNoValue, false, "rrf: k must be finite and greater than zero"},
        FusionCase{"select rrf(1, 60, -0.5)", kNoValue, false, "rrf: weight must be finite and nonnegative"},
        FusionCase{"select rrf(1, 60, 1e999)", kNoValue, false, "rrf: weight must be finite and nonnegative"}));

// The expected values fit weight × (score − mean + 3·stddev) / (6·stddev), and 0.5 × weight when
// stddev is zero: dbsf(6.5, 5, 1, 2) is 2 × 4.5 / 6 = 1.5, and dbsf(9, 5, 0, 4) is 2.
INSTANTIATE_TEST_SUITE_P(
    Dbsf, FusionFunctions,
    ::testing::Values(
        FusionCase{"select dbsf(5, 5, 0)", 0.5, false, nullptr},
        FusionCase{"select dbsf(5, 5, -0.0)", 0.5, false, nullptr},
        FusionCase{"select dbsf(9, 5, 0, 4)", 2.0, false, nullptr},
        FusionCase{"select dbsf(8, 5, 1)", 1.0, false, nullptr},
        FusionCase{"select dbsf(2, 5, 1, 2)", 0.0, false, nullptr},
        FusionCase{"select dbsf(6.5, 5, 1, 2)", 1.5, false, nullptr},
        FusionCase{"select dbsf(5, NULL, 1)", kNoValue, true, nullptr},
        FusionCase{"select dbsf('s', 5, 1)", kNoValue, false, "dbsf: score must be numeric"},
        FusionCase{"select dbsf(1, 'm', 'x')", kNoValue, false, "dbsf: mean must be numeric"},
        FusionCase{"select dbsf(1, 1, 'x')", kNoValue, false, "dbsf: stddev must be numeric"},
        FusionCase{"select dbsf(1, 1, 1, 'w')", kNoValue, false, "dbsf: weight must be numeric"},
        FusionCase{"select dbsf(1e999, 1, 1)", kNoValue, false, "dbsf: score and mean must be finite"},
        FusionCase{"select dbsf(1, -1e999, 1)", kNoValue, false, "dbsf: score and mean must be finite"},
        FusionCase{"select dbsf(1, 1, -1)", kNoValue, false, "dbsf: stddev must be finite and nonnegative"},
        FusionCase{"select dbsf(1, 1, 1e999)", kNoValue, false, "dbsf: stddev must be finite and nonnegative"},
        FusionCase{"select dbsf(1, 1, 1, -1)", kNoValue, false, "dbsf: weight must be finite and nonnegative"}));

TEST(SearchDebug, NamesTheLaneScheme) {
    SqliteConnection db = open_memory_connection();
    ASSERT_TRUE(db);
    SqlOutcome out = run_sql(db.get(), "select qavel_search_debug()");
    EXPECT_EQ(out.type, SQLITE_TEXT);
    // The expected text is fixed, so this passes only where the build selects the sse128 lanes.
    EXPECT_EQ(out.text, "simd=sse128");
}

}  // namespace
}  // namespace qv::test
