/*
 * Checks ParseDuration with one table of accepted texts and their nanoseconds, and one of refused
 * texts and their full messages. A duration is an optional sign and then number-and-unit pairs
 * that are added up; a bare 0 is the one number that needs no unit.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace skerro::config {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, AcceptsTheGrammar) {
    constexpr std::int64_t kSecond = 1'000'000'000;
    // In the longest sum, 1h1m1s is 3661 seconds, and 1ms1us1ns adds 1001001 nanoseconds. Digits
    // finer than a nanosecond are dropped. The smallest value has a magnitude one above the
    // largest, so the sign must count when the range is checked.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"0", 0},
        {"-0", 0},
        {"+0", 0},
        {"0s", 0},
        {"5m", 300 * kSecond},
        {"1h30m", 5400 * kSecond},
        {"1.5s", 1'500'000'000},
        {".5s", 500'000'000},
        {"1.s", kSecond},
        {"-2us", -2'000},
        {"+5s", 5 * kSecond},
        {"3\xC2\xB5s", 3'000},  // micro sign
        {"3\xCE\xBCs", 3'000},  // Greek mu
        {"7ms", 7'000'000},
        {"1ns", 1},
        {"1h1m1s1ms1us1ns", 3'661'001'001'001},
        {"1.000000001s", 1'000'000'001},
        {"0.1h", 360 * kSecond},
        {"2562047h", 2'562'047LL * 3600 * kSecond},
        {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
        {"1.00000000000000000000000001s", kSecond},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto parsed = ParseDuration(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
        EXPECT_EQ(parsed->count(), expected);
    }
}

TEST(DurationTest, RefusesWithAReason) {
    // Ends the messages about a missing or unknown unit; the other refusals do not list the units.
    const std::string kUnits = " (units: ns, us, \xC2\xB5s, ms, s, m, h)";
    // A unit is read as a whole word up to the next digit or blank and is matched with its case,
    // so 5min names min and not m. 2562047h fits in 64 bits and 2562048h does not. Two pairs that
    // fit alone can still overflow together. In the last case the two halves add up to 2 to the
    // 64th, which would wrap to zero in unsigned arithmetic and pass unnoticed without a check on
    // the sum.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid duration \"\": no number"},
        {"-", "invalid duration \"-\": no number"},
        {"90", "invalid duration \"90\": missing unit" + kUnits},
        {"00", "invalid duration \"00\": missing unit" + kUnits},
        {"1.5", "invalid duration \"1.5\": missing unit" + kUnits},
        {"5m3", "invalid duration \"5m3\": missing unit" + kUnits},
        {"1d", "invalid duration \"1d\": unknown unit \"d\"" + kUnits},
        {"1e3s", "invalid duration \"1e3s\": unknown unit \"e\"" + kUnits},
        {"5S", "invalid duration \"5S\": unknown unit \"S\"" + kUnits},
        // Words that begin with a unit's name are named whole.
        {"5min", "invalid duration \"5min\": unknown unit \"min\"" + kUnits},
        {"1h30mins", "invalid duration \"1h30mins\": unknown unit \"mins\"" + kUnits},
        {"2hours", "invalid duration \"2hours\": unknown unit \"hours\"" + kUnits},
        {"5mss", "invalid duration \"5mss\": unknown unit \"mss\"" + kUnits},
        {"3sec", "invalid duration \"3sec\": unknown unit \"sec\"" + kUnits},
        {"1m\xC2\xB5s", "invalid duration \"1m\xC2\xB5s\": unknown unit \"m\xC2\xB5s\"" + kUnits},
        {"s", "invalid duration \"s\": expected a number"},
        {".s", "invalid duration \".s\": expected a number"},
        {" 5s", "invalid duration \" 5s\": expected a number"},
        {"5s ", "invalid duration \"5s \": expected a number"},
        {"--5s", "invalid duration \"--5s\": expected a number"},
        {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\": out of range"},
        {"2562048h", "invalid duration \"2562048h\": out of range"},
        {"99999999999999999999s", "invalid duration \"99999999999999999999s\": out of range"},
        {"2562047h2562047h", "invalid duration \"2562047h2562047h\": out of range"},
        {"9223372036854775808ns9223372036854775808ns",
         "invalid duration \"9223372036854775808ns9223372036854775808ns\": out of range"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = ParseDuration(text);
        ASSERT_FALSE(parsed.has_value()) << parsed->count();
        EXPECT_EQ(parsed.error().message, message);
    }
}

}  // namespace
}  // namespace skerro::config
