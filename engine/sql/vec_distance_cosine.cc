// Built with floating-point contraction off: a fused multiply-add would round
// once where the order above rounds twice, and change the bits.
#include "engine/sql/vec_distance_cosine.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "engine/sql/function_result.h"
#include "util/le.h"

namespace qv {
namespace {

// Each block is sixteen floats: four groups of four lanes, and each lane keeps its own running
// sum, so the order of summation is fixed by the code.
constexpr size_t kLanes = 4;
constexpr size_t kGroups = 4;
constexpr size_t kBlock = kLanes * kGroups;

// Elements are little-endian; on a little-endian host they are copied as
// they stand, which keeps the main loop to plain vector loads.
inline void load_elements(const uint8_t* bytes, float* out, size_t count) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, bytes, count * 4);
    } else {
        for (size_t i = 0; i < count; i++) out[i] = std::bit_cast<float>(get_u32(bytes + 4 * i));
    }
}

}  // namespace

// Sums the dot product and both squared norms: whole 16-element blocks go into float accumulators,
// and the remaining elements are added in double. For example, 37 elements give two blocks (32
// elements) and a tail of 5.
CosineSums cosine_sums(const uint8_t* a, const uint8_t* b, size_t count) {
    float dot[kGroups][kLanes] = {};
    float na[kGroups][kLanes] = {};
    float nb[kGroups][kLanes] = {};
    size_t p = 0;
    float x[kBlock];
    float y[kBlock];
    // Writing the test as count - p >= kBlock keeps p at or below count, so the subtraction never
    // wraps.
    for (; count - p >= kBlock; p += kBlock) {
        load_elements(a + 4 * p, x, kBlock);
        load_elements(b + 4 * p, y, kBlock);
        for (size_t g = 0; g < kGroups; g++) {
            for (size_t j = 0; j < kLanes; j++) {
                dot[g][j] += x[kLanes * g + j] * y[kLanes * g + j];
                na[g][j] += x[kLanes * g + j] * x[kLanes * g + j];
                nb[g][j] += y[kLanes * g + j] * y[kLanes * g + j];
            }
        }
    }
    // The fold order is fixed: per lane, groups 2+3 and groups 0+1 are added, then widened to
    // double, then the lanes are summed left to right, so the same inputs always give the same
    // bits.
    auto fold = [](const float (&acc)[kGroups][kLanes]) {
        double lane[kLanes];
        for (size_t j = 0; j < kLanes; j++) {
            lane[j] = static_cast<double>((acc[2][j] + acc[3][j]) + (acc[0][j] + acc[1][j]));
        }
        return ((lane[0] + lane[1]) + lane[2]) + lane[3];
    };
    CosineSums sums{fold(dot), fold(na), fold(nb)};
    // The tail is below 16, so x and y can hold it; when count is a multiple of 16 the tail is 0,
    // and the loads copy nothing.
    size_t tail = count - p;
    load_elements(a + 4 * p, x, tail);
    load_elements(b + 4 * p, y, tail);
    for (size_t i = 0; i < tail; i++) {
        // Tail products are taken in double, unlike the float products in the blocks.
        double xi = x[i];
        double yi = y[i];
        sums.dot += xi * yi;
        sums.norm_a += xi * xi;
        sums.norm_b += yi * yi;
    }
    return sums;
}

void vec_distance_cosine_function(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    // A NULL argument has already yielded NULL; any other type that is not a blob is an error.
    if (sqlite3_value_type(argv[0]) != SQLITE_BLOB || sqlite3_value_type(argv[1]) != SQLITE_BLOB) {
        result_argument_error(context, "qavel_vec_distance_cosine: arguments must be float32 BLOBs");
        return;
    }
    // The bytes before their length, the order SQLite asks for.
    auto* a = static_cast<const uint8_t*>(sqlite3_value_blob(argv[0]));
    auto* b = static_cast<const uint8_t*>(sqlite3_value_blob(argv[1]));
    int length_a = sqlite3_value_bytes(argv[0]);
    int length_b = sqlite3_value_bytes(argv[1]);
    if (length_a != length_b) {
        result_argument_error(context, "qavel_vec_distance_cosine: dimension mismatch");
        return;
    }
    // Empty input is refused here, because 0 would pass the multiple-of-four test below.
    if (length_a == 0) {
        result_argument_error(context, "qavel_vec_distance_cosine: empty vector");
        return;
    }
    if (length_a % 4 != 0) {
        result_argument_error(context,
                              "qavel_vec_distance_cosine: blob length is not a multiple of four bytes");
        return;
    }
    CosineSums s = cosine_sums(a, b, static_cast<size_t>(length_a) / 4);
    // A NaN or infinite element, or a float sum that overflows, shows up here as a non-finite
    // total.
    if (!std::isfinite(s.dot) || !std::isfinite(s.norm_a) || !std::isfinite(s.norm_b)) {
        result_argument_error(context, "qavel_vec_distance_cosine: non-finite element");
        return;
    }
    if (s.norm_a == 0.0 || s.norm_b == 0.0) {
        result_argument_error(context, "qavel_vec_distance_cosine: zero-magnitude vector");
        return;
    }
    // Returns 1 minus the cosine similarity, near 0 for the same direction and near 2 for opposite
    // ones; for example, a=(1,0) and b=(0,1) give a dot product of 0 and a distance of 1.
    sqlite3_result_double(context, 1.0 - s.dot / std::sqrt(s.norm_a * s.norm_b));
}

}  // namespace qv
