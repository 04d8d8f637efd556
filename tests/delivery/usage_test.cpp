/*
 * Pins the conversion of counter bytes to mebibytes by exact equality, from fractions to both ends
 * of the 64-bit range.
 */
#include "delivery/vless/accounting/reset/usage.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace skerro::delivery::vless {
namespace {

TEST(UsageInMebibytesTest, ACountersBytesOverTwoToTheTwentyAndTwoCountersAddExactly) {
    EXPECT_EQ(UsageInMebibytes(1'048'576), 1.0);
    EXPECT_EQ(UsageInMebibytes(524'288) + UsageInMebibytes(524'288), 1.0);
    // 3 * 2^9 over 2^20 is 3/2048, which binary floating point holds exactly.
    EXPECT_EQ(UsageInMebibytes(1'536), 0.00146484375);
    EXPECT_EQ(UsageInMebibytes(1'000'000'000) + UsageInMebibytes(2'000'000'000),
              2861.02294921875);
    EXPECT_EQ(UsageInMebibytes(-1'048'576), -1.0);
    // 2^63 - 1 does not fit a double's 53 bits and rounds up to 2^63, giving 2^43.
    EXPECT_EQ(UsageInMebibytes(INT64_MAX), 8'796'093'022'208.0);  // 2^63 B
    EXPECT_EQ(UsageInMebibytes(INT64_MIN), -8'796'093'022'208.0);
}

}  // namespace
}  // namespace skerro::delivery::vless
