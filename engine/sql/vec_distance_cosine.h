// qavel_vec_distance_cosine(a, b): the cosine distance of two float32 vectors
// (BLOBs of little-endian IEEE-754 elements, no header, any alignment), with
// one fixed order of additions so that every run gives the same bits.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

namespace qv {

struct CosineSums {
    double dot;
    double norm_a;  // sum of a[i]^2
    double norm_b;  // sum of b[i]^2
};

// The three sums over `count` elements of each vector. Blocks of 16 elements
// go to four groups of four single-precision lanes per sum; each lane folds
// as (group 2 + group 3) + (group 0 + group 1), the lanes as
// ((0 + 1) + 2) + 3 in double; the tail of fewer than 16 elements adds in
// element order in double.
CosineSums cosine_sums(const uint8_t* a, const uint8_t* b, size_t count);

void vec_distance_cosine_function(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace qv
