// Built with floating-point contraction off: a fused multiply-add would round
// once where the order above rounds twice, and change the bits.
#include "engine/sql/vec_distance_cosine.h"

#include <bit>
#include <cmath>

#include "engine/sql/function_result.h"
#include "util/le.h"

namespace qv {
namespace {

constexpr size_t kLanes = 4;
constexpr size_t kGroups = 4;
constexpr size_t kBlock = kLanes * kGroups;

inline float element(const uint8_t* v, size_t i) {
    return std::bit_cast<float>(get_u32(v + 4 * i));
}

}  // namespace

CosineSums cosine_sums(const uint8_t* a, const uint8_t* b, size_t count) {
    float dot[kGroups][kLanes] = {};
    float na[kGroups][kLanes] = {};
    float nb[kGroups][kLanes] = {};
    size_t p = 0;
    for (; count - p >= kBlock; p += kBlock) {
        for (size_t g = 0; g < kGroups; g++) {
            for (size_t j = 0; j < kLanes; j++) {
                float x = element(a, p + kLanes * g + j);
                float y = element(b, p + kLanes * g + j);
                dot[g][j] += x * y;
                na[g][j] += x * x;
                nb[g][j] += y * y;
            }
        }
    }
    auto fold = [](const float (&acc)[kGroups][kLanes]) {
        double lane[kLanes];
        for (size_t j = 0; j < kLanes; j++) {
            lane[j] = static_cast<double>((acc[2][j] + acc[3][j]) + (acc[0][j] + acc[1][j]));
        }
        return ((lane[0] + lane[1]) + lane[2]) + lane[3];
    };
    CosineSums sums{fold(dot), fold(na), fold(nb)};
    for (; p < count; p++) {
        double x = element(a, p);
        double y = element(b, p);
        sums.dot += x * y;
        sums.norm_a += x * x;
        sums.norm_b += y * y;
    }
    return sums;
}

void vec_distance_cosine_function(sqlite3_context* context, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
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
    if (!std::isfinite(s.dot) || !std::isfinite(s.norm_a) || !std::isfinite(s.norm_b)) {
        result_argument_error(context, "qavel_vec_distance_cosine: non-finite element");
        return;
    }
    if (s.norm_a == 0.0 || s.norm_b == 0.0) {
        result_argument_error(context, "qavel_vec_distance_cosine: zero-magnitude vector");
        return;
    }
    sqlite3_result_double(context, 1.0 - s.dot / std::sqrt(s.norm_a * s.norm_b));
}

}  // namespace qv
