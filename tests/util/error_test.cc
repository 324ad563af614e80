/*
 * Checks that error_name gives each enumerator's own name, and that a failed Result reaches the
 * caller of quarter.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace qv {
namespace {

TEST(ErrorTest, NamesAreTheirOwnText) {
    EXPECT_EQ(error_name(Error::StorageFailed), "StorageFailed");
    EXPECT_EQ(error_name(Error::FrameTooLarge), "FrameTooLarge");
    EXPECT_EQ(error_name(Error::None), "None");
}

Result<int> half(int x) {
    if (x % 2) return fail(Error::InvalidValueType);
    return x / 2;
}

Result<int> quarter(int x) {
    QV_ASSIGN_OR_RETURN(int h, half(x));
    return half(h);
}

TEST(ResultTest, PropagatesTheFirstFailure) {
    // quarter(8) halves 8 to 4, then 4 to 2.
    EXPECT_EQ(*quarter(8), 2);
    // quarter(6): half(6) gives 3, then half(3) fails on an odd value.
    EXPECT_EQ(quarter(6).error(), Error::InvalidValueType);
}

}  // namespace
}  // namespace qv
