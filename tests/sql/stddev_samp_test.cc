/*
 * Tests stddev_samp as a plain aggregate and as a window function. The fixture makes a table v(i,
 * x), inserts rows given as SQL literals, and reads one window result per row, NULL read as NaN.
 * Grouped results are compared with known values, non-numeric and infinite inputs must fail with
 * SQLITE_CONSTRAINT, and sliding windows over random data, including windows that empty and
 * refill, are compared with a two-pass computation.
 */
#include <cmath>
#include <random>
#include <vector>

#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

class StddevSamp : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = open_memory_connection();
        ASSERT_TRUE(db_);
        ASSERT_EQ(run_sql(db_.get(), "create table v(i integer primary key, x)").code, SQLITE_OK);
    }
    // x is spliced in as SQL text, so callers pass literals such as "null" or a number printed
    // with %.17g.
    void insert(int i, const std::string& x) {
        ASSERT_EQ(run_sql(db_.get(), "insert into v values(" + std::to_string(i) + ", " + x + ")").code,
                  SQLITE_OK);
    }
    // One row per window: NaN stands for NULL.
    std::vector<double> window(const std::string& frame) {
        std::vector<double> out;
        // The outer order by i makes out[k] the window ending at the k-th inserted row.
        std::string sql = "select stddev_samp(x) over (order by i " + frame + ") from v order by i";
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            out.push_back(sqlite3_column_type(st, 0) == SQLITE_NULL ? NAN : sqlite3_column_double(st, 0));
        }
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_.get());
        sqlite3_finalize(st);
        return out;
    }
    SqliteConnection db_;
};

// Two passes over the values, as a statistics textbook writes it.
double fresh_stddev(const std::vector<double>& xs) {
    double sum = 0;
    for (double x : xs) sum += x;
    double mean = sum / double(xs.size());
    double squares = 0;
    for (double x : xs) squares += (x - mean) * (x - mean);
    // Divides by n − 1, the sample form, so it needs at least two values; callers treat zero and
    // one values apart.
    return std::sqrt(squares / double(xs.size() - 1));
}

TEST_F(StddevSamp, AggregateOverGroups) {
    int i = 0;
    for (int x : {2, 4, 4, 4, 5, 5, 7, 9}) insert(i++, std::to_string(x));
    SqlOutcome all = run_sql(db_.get(), "select stddev_samp(x) from v");
    ASSERT_EQ(all.code, SQLITE_OK) << all.error;
    // The values have mean 5 and squared deviations summing to 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 =
    // 32, over n − 1 = 7.
    EXPECT_DOUBLE_EQ(all.real, std::sqrt(32.0 / 7.0));

    // One value gives 0.0 as a float, not NULL; no rows or only NULLs give NULL.
    EXPECT_EQ(run_sql(db_.get(), "select stddev_samp(x) from v where i = 0").real, 0.0);
    EXPECT_EQ(run_sql(db_.get(), "select stddev_samp(x) from v where i = 0").type, SQLITE_FLOAT);
    EXPECT_EQ(run_sql(db_.get(), "select stddev_samp(x) from v where i < 0").type, SQLITE_NULL);
    EXPECT_EQ(run_sql(db_.get(), "select stddev_samp(null) from v").type, SQLITE_NULL);
    // NULLs are skipped, numeric texts count.
    EXPECT_DOUBLE_EQ(run_sql(db_.get(), "select stddev_samp(column1) from (values ('1'), (null), (3))").real,
                     std::sqrt(2.0));
}

TEST_F(StddevSamp, RefusesValuesThatAreNotFiniteNumbers) {
    struct {
        const char* value;
        const char* message;
    } cases[] = {
        {"'abc'", "stddev_samp: value must be numeric"},
        {"x'0102'", "stddev_samp: value must be numeric"},
        {"1e999", "stddev_samp: value must be finite"},
        {"-1e999", "stddev_samp: value must be finite"},
    };
    for (const auto& c : cases) {
        // The valid 1 comes first, so the refusal happens on a later row of a running aggregate,
        // not only on its first value.
        SqlOutcome out = run_sql(db_.get(), std::string("select stddev_samp(column1) from (values (1), (") +
                                                c.value + "))");
        EXPECT_EQ(out.code, SQLITE_CONSTRAINT) << c.value;
        EXPECT_EQ(out.error, c.message) << c.value;
    }
}

TEST_F(StddevSamp, SlidingWindowMatchesAFreshComputation) {
    // A fixed seed gives the same data on every run.
    std::mt19937_64 rng(20261214);
    std::normal_distribution<double> noise(1000.0, 250.0);
    std::vector<double> xs;
    for (int i = 0; i < 400; i++) {
        // Every tenth value NULL, so windows skip values as well as drop them.
        if (i % 10 == 7) {
            insert(i, "null");
            xs.push_back(NAN);
            continue;
        }
        double x = noise(rng);
        xs.push_back(x);
        char text[64];
        // %.17g prints enough digits for the SQL literal to read back as the same double.
        std::snprintf(text, sizeof text, "%.17g", x);
        insert(i, text);
    }
    for (int width : {2, 5, 31}) {
        std::vector<double> got = window("rows between " + std::to_string(width - 1) +
                                         " preceding and current row");
        ASSERT_EQ(got.size(), xs.size());
        for (size_t i = 0; i < xs.size(); i++) {
            std::vector<double> in;
            // The window starts at i + 1 − width, clamped at 0: with width 5, row 2 starts at row
            // 0 and row 10 at row 6.
            for (size_t j = i + 1 > size_t(width) ? i + 1 - width : 0; j <= i; j++) {
                if (!std::isnan(xs[j])) in.push_back(xs[j]);
            }
            if (in.empty()) {
                EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
            } else if (in.size() == 1) {
                EXPECT_EQ(got[i], 0.0) << "row " << i;
            } else {
                double want = fresh_stddev(in);
                // A relative tolerance plus a small absolute one allows for rounding drift in the
                // sliding result.
                EXPECT_NEAR(got[i], want, 1e-9 * want + 1e-9) << "width " << width << " row " << i;
            }
        }
    }
}

TEST_F(StddevSamp, WindowThatEmptiesRestartsCleanly) {
    int i = 0;
    for (const char* x : {"1", "null", "null", "5", "7", "100", "null", "null", "-3", "4"}) insert(i++, x);
    std::vector<double> got = window("rows between 1 preceding and current row");
    // With two-row windows: {7, 100} differ by 93, giving 93² / 2 = 4324.5; {-3, 4} give 7² / 2 =
    // 24.5; two NULLs give NULL; a value beside a NULL gives 0.
    std::vector<double> want = {0.0, 0.0, NAN, 0.0, std::sqrt(2.0), std::sqrt(4324.5), 0.0, NAN, 0.0,
                                std::sqrt(24.5)};
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); k++) {
        if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << "row " << k;
        } else {
            // The tolerance is relative, so a zero expectation must match exactly.
            EXPECT_NEAR(got[k], want[k], 1e-12 * want[k]) << "row " << k;
        }
    }
}

}  // namespace
}  // namespace qv::test
