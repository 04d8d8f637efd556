/*
 * Checks string escaping and number formatting, the two text helpers, against tables of exact
 * results.
 */
#include "logger/json_string.h"

#include <gtest/gtest.h>

#include "common/float_text.h"

namespace skerro::logger {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    AppendJsonString(out, text);
    return out;
}

TEST(JsonStringTest, EscapesControlsQuotesAndInvalidUtf8) {
    // The string with the NUL byte needs its length of 7 given, or it would end at that first
    // byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"tab\tlf\ncr\r", "\"tab\\tlf\\ncr\\r\""},
        {std::string("\0\x01\x08\x0b\x0c\x0e\x1f", 7),
         "\"\\u0000\\u0001\\u0008\\u000b\\u000c\\u000e\\u001f\""},
        {"\x1b[31m", "\"\\u001b[31m\""},
        {"quote \" back \\", "\"quote \\\" back \\\\\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
        {"a\xffz", "\"a\\ufffdz\""},
        {"\x80", "\"\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // overlong
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"\xe2\x82", "\"\\ufffd\\ufffd\""},                        // cut short
        {"\xf5", "\"\\ufffd\""},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(escaped(text), expected);
    }
}

// The digits are the fewest that read back as the same double, padded with zeros and never given
// an exponent. So 0.1 + 0.2 needs 17 digits, while 1e23 is a 1 and 23 zeros although the stored
// value is slightly less.
TEST(FloatTextTest, ShortestPlainDecimal) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "1.5"},
        {0.25, "0.25"},
        {100, "100"},
        {0.0001, "0.0001"},
        {1e21, "1000000000000000000000"},
        {1e23, "1" + std::string(23, '0')},
        {3e25, "3" + std::string(25, '0')},
        {-1.5e300, "-15" + std::string(299, '0')},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {2861.02294921875, "2861.02294921875"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(FormatFloat(value), expected);
    }
    // The largest double has 309 digits: 17 significant ones and 292 zeros.
    EXPECT_EQ(FormatFloat(std::numeric_limits<double>::max()),
              "17976931348623157" + std::string(292, '0'));
    // The smallest positive double shortens to 5e-324, hence 323 zeros before the 5.
    std::string smallest = FormatFloat(std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(smallest, "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace skerro::logger
