/*
 * Checks a SQL cosine-distance function that takes two float32 vectors as raw blobs. A
 * hand-written reference fixes the order in which sums are accumulated, and random vectors must
 * match it bit for bit. Geometric cases check parallel, opposite and orthogonal vectors.
 * Malformed, empty, non-finite and zero-magnitude input must be refused with the exact constraint
 * message. Each test uses a fresh in-memory connection opened in SetUp and binds the two blobs as
 * ?1 and ?2.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/sql/sql_test_support.h"

namespace qv::test {
namespace {

// Copies the floats byte for byte, four bytes per element, so a 3-element vector becomes a 12-byte
// blob with no header or length prefix.
std::string blob_of(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), v.data(), out.size());  // the test host is little-endian
    return out;
}

// The accumulation order written out the long way: sixteen single-precision
// running sums per quantity (four groups of four lanes) over whole blocks of
// 16, each lane folded as (g2 + g3) + (g0 + g1), the lanes added in double,
// then the tail in double.
double reference_distance(const std::vector<float>& a, const std::vector<float>& b) {
    size_t n = a.size();
    // Only whole groups of 16 count as blocks. For n = 17, blocks = 1 and element 16 is left for
    // the double-precision tail loop; for n = 15, blocks = 0 and every element goes to the tail.
    size_t blocks = n / 16;
    float dot[16] = {}, na[16] = {}, nb[16] = {};  // index = group * 4 + lane
    for (size_t blk = 0; blk < blocks; blk++) {
        for (size_t k = 0; k < 16; k++) {
            float x = a[blk * 16 + k];
            float y = b[blk * 16 + k];
            // Each product and running sum is stored in a float, so it rounds to single precision
            // at every step; widening any of them earlier would change the last bits and break the
            // bit-for-bit comparison.
            float pxy = x * y;
            float pxx = x * x;
            float pyy = y * y;
            dot[k] = dot[k] + pxy;
            na[k] = na[k] + pxx;
            nb[k] = nb[k] + pyy;
        }
    }
    double sums[3];
    float* accs[3] = {dot, na, nb};
    for (int q = 0; q < 3; q++) {
        float* acc = accs[q];
        // Lane j adds groups 2 and 3 (indices 8 + j and 12 + j) before groups 0 and 1. Float
        // addition is not associative, so this exact grouping is part of what the function must
        // reproduce.
        float lane0 = (acc[8] + acc[12]) + (acc[0] + acc[4]);
        float lane1 = (acc[9] + acc[13]) + (acc[1] + acc[5]);
        float lane2 = (acc[10] + acc[14]) + (acc[2] + acc[6]);
        float lane3 = (acc[11] + acc[15]) + (acc[3] + acc[7]);
        // The four lane totals are widened to double and summed left to right; only the tail below
        // is accumulated in double from the start.
        double d0 = lane0, d1 = lane1, d2 = lane2, d3 = lane3;
        double s = d0 + d1;
        s = s + d2;
        s = s + d3;
        sums[q] = s;
    }
    for (size_t i = blocks * 16; i < n; i++) {
        double x = a[i];
        double y = b[i];
        sums[0] = sums[0] + x * y;
        sums[1] = sums[1] + x * x;
        sums[2] = sums[2] + y * y;
    }
    // 1 minus the cosine similarity: 0 for parallel vectors, 1 for orthogonal ones and 2 for
    // opposite ones.
    return 1.0 - sums[0] / std::sqrt(sums[1] * sums[2]);
}

class CosineDistance : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = open_memory_connection();
        ASSERT_TRUE(db_);
    }
    SqlOutcome distance(const std::string& a, const std::string& b) {
        return run_sql(db_.get(), "select qavel_vec_distance_cosine(?1, ?2)", {a, b});
    }
    SqliteConnection db_;
};

TEST_F(CosineDistance, MatchesTheReferenceBitForBit) {
    // A fixed seed makes every run draw the same vectors, so a failing dimension and round can be
    // reproduced.
    std::mt19937 rng(7);
    // Magnitudes spread over several decades so rounding differences show.
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    // ldexp scales each mantissa by 2^e with e in [-6, 6], so element magnitudes span about 2^-6
    // to 2^6.
    std::uniform_int_distribution<int> exponent(-6, 6);
    // These dimensions cover tail only (8, 15), exactly one block (16), one block plus a
    // one-element tail (17), two blocks plus one (33), and many blocks (1024).
    for (size_t dim : {8, 15, 16, 17, 33, 1024}) {
        for (int round = 0; round < 20; round++) {
            std::vector<float> a(dim), b(dim);
            for (size_t i = 0; i < dim; i++) {
                a[i] = std::ldexp(mantissa(rng), exponent(rng));
                b[i] = std::ldexp(mantissa(rng), exponent(rng));
            }
            SqlOutcome out = distance(blob_of(a), blob_of(b));
            ASSERT_EQ(out.code, SQLITE_OK) << out.error;
            double want = reference_distance(a, b);
            // Compares bit patterns rather than values, so a difference in the last bit fails. So
            // does a zero of the opposite sign.
            EXPECT_EQ(std::bit_cast<uint64_t>(out.real), std::bit_cast<uint64_t>(want))
                << "dimension " << dim << " round " << round << ": " << out.real << " vs " << want;
        }
    }
}

TEST_F(CosineDistance, GeometricCases) {
    std::vector<float> v(40);
    // Values cycle through -2.5, -1.5, ..., 3.5. None of them is zero, so v is never a
    // zero-magnitude vector.
    for (size_t i = 0; i < v.size(); i++) v[i] = float(i % 7) - 2.5f;
    std::vector<float> opposite(v.size());
    for (size_t i = 0; i < v.size(); i++) opposite[i] = -v[i];
    // A tolerance is needed here because 40 rounded products need not cancel exactly.
    EXPECT_NEAR(distance(blob_of(v), blob_of(v)).real, 0.0, 1e-12);
    EXPECT_NEAR(distance(blob_of(v), blob_of(opposite)).real, 2.0, 1e-12);
    std::vector<float> x(17, 0.0f), y(17, 0.0f);
    x[0] = 3.0f;
    // The only nonzero elements sit at different indices, so the dot product is exactly 0 and the
    // distance is exactly 1.0, which is why an exact comparison is used.
    y[16] = 0.5f;  // one in the block, one in the tail
    SqlOutcome orthogonal = distance(blob_of(x), blob_of(y));
    ASSERT_EQ(orthogonal.code, SQLITE_OK) << orthogonal.error;
    EXPECT_EQ(orthogonal.real, 1.0);
}

TEST_F(CosineDistance, RefusesBadVectors) {
    std::string four = blob_of({1, 2, 3, 4});
    std::vector<float> with_nan = {1, 2, NAN, 4};
    std::vector<float> with_inf(20, 1.0f);
    with_inf[3] = INFINITY;
    // Every element is finite, so refusing this case must come from the accumulated sums
    // overflowing, not from scanning the inputs.
    std::vector<float> huge(16, 3e38f);  // squares overflow single precision in the block
    struct {
        std::string a, b;
        const char* message;
    } cases[] = {
        {four, four.substr(0, 3), "qavel_vec_distance_cosine: dimension mismatch"},
        {four.substr(0, 3), four.substr(0, 3),
         "qavel_vec_distance_cosine: blob length is not a multiple of four bytes"},
        {"", "", "qavel_vec_distance_cosine: empty vector"},
        {four, blob_of(with_nan), "qavel_vec_distance_cosine: non-finite element"},
        {blob_of(with_inf), blob_of(std::vector<float>(20, 1.0f)),
         "qavel_vec_distance_cosine: non-finite element"},
        {blob_of(huge), blob_of(huge), "qavel_vec_distance_cosine: non-finite element"},
        {four, blob_of({0, 0, 0, 0}), "qavel_vec_distance_cosine: zero-magnitude vector"},
    };
    // Every case must fail with SQLITE_CONSTRAINT and carry exactly its expected message.
    for (const auto& c : cases) {
        SqlOutcome out = distance(c.a, c.b);
        EXPECT_EQ(out.code, SQLITE_CONSTRAINT) << c.message;
        EXPECT_EQ(out.error, c.message);
    }
    // A text argument is refused even though 'abcd' is four bytes long and would otherwise pass
    // the length check.
    SqlOutcome text = run_sql(db_.get(), "select qavel_vec_distance_cosine('abcd', ?1)", {four});
    EXPECT_EQ(text.error, "qavel_vec_distance_cosine: arguments must be float32 BLOBs");
    EXPECT_EQ(text.code, SQLITE_CONSTRAINT);
    // A NULL argument yields SQL NULL rather than an error.
    EXPECT_EQ(run_sql(db_.get(), "select qavel_vec_distance_cosine(null, 'x')").type, SQLITE_NULL);
}

}  // namespace
}  // namespace qv::test
