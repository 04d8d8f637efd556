/*
 * Checks the decoders that turn one parsed Value into text, a boolean or a list of texts, called
 * directly without a file or environment. Each gives the result or an error that says what was
 * expected; the error names no key.
 */
#include "config/decode.h"

#include <gtest/gtest.h>

#include <limits>

namespace skerro::config {
namespace {

TEST(DecodeTest, TextFromScalars) {
    // Big integers pass through digit for digit, and a whole floating value loses its fraction and
    // exponent: 100.0 gives 100.
    const std::vector<std::pair<Value, std::string>> cases = {
        {std::string("as is"), "as is"},
        {true, "1"},
        {false, "0"},
        {std::int64_t{-12}, "-12"},
        {Value::BigInteger{"-18446744073709551616"}, "-18446744073709551616"},
        {0.0001, "0.0001"},
        {1e21, "1000000000000000000000"},
        {100.0, "100"},
    };
    for (const auto& [value, expected] : cases) {
        auto text = DecodeText(value);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, expected);
    }
    EXPECT_EQ(DecodeText(Value::List{}).error().message, "expected text, got a list");
    EXPECT_EQ(DecodeText(Value::Map{}).error().message, "expected text, got a mapping");
}

TEST(DecodeTest, BooleanFromNumbers) {
    EXPECT_EQ(DecodeBool(std::int64_t{0}), false);
    EXPECT_EQ(DecodeBool(std::int64_t{-3}), true);
    EXPECT_EQ(DecodeBool(Value::BigInteger{"18446744073709551616"}), true);
    EXPECT_EQ(DecodeBool(0.0), false);
    // NaN does not equal zero, so it counts as true like other non-zero numbers.
    EXPECT_EQ(DecodeBool(std::numeric_limits<double>::quiet_NaN()), true);
    EXPECT_EQ(DecodeBool(Value::List{}).error().message, "expected a boolean, got a list");
    // A refused text is quoted so that it cannot pose as another line of the report.
    EXPECT_EQ(DecodeBool(std::string("yes\n* 'x' \"\\\x01")).error().message,
              "cannot parse \"yes\\n* 'x' \\\"\\\\\\x01\" as a boolean");
}

TEST(DecodeTest, TextListSplitsWithoutTrimming) {
    // Two neighbouring commas enclose an empty item, which is kept.
    EXPECT_EQ(DecodeTextList(std::string("a, b,,c")),
              (std::vector<std::string>{"a", " b", "", "c"}));
    EXPECT_EQ(DecodeTextList(std::string(",")), (std::vector<std::string>{"", ""}));
    // List items follow the text rules: null becomes empty and false becomes 0.
    EXPECT_EQ(DecodeTextList(Value::List{Value::Null{}, false}),
              (std::vector<std::string>{"", "0"}));
    EXPECT_EQ(DecodeTextList(Value::Map{{"a", std::string("b")}}).error().message,
              "expected a list of text, got a mapping");
}

}  // namespace
}  // namespace skerro::config
