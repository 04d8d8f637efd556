#include "config/yaml_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

#include "config/yaml_scalar.h"

namespace skerro::config {
namespace {

TEST(YamlScalarTest, TypesPlainScalarsByTheCoreSchema) {
    const std::vector<std::pair<std::string, Value>> cases = {
        {"", Value::Null{}},
        {"~", Value::Null{}},
        {"null", Value::Null{}},
        {"NULL", Value::Null{}},
        {"nULL", std::string("nULL")},
        {"true", true},
        {"True", true},
        {"FALSE", false},
        {"yes", std::string("yes")},
        {"no", std::string("no")},
        {"on", std::string("on")},
        {"off", std::string("off")},
        {"42", std::int64_t{42}},
        {"-42", std::int64_t{-42}},
        {"+7", std::int64_t{7}},
        {"012", std::int64_t{12}},
        {"0o17", std::int64_t{15}},
        {"0x1F", std::int64_t{31}},
        {"0x", std::string("0x")},
        {"1_000", std::string("1_000")},
        {"1.5", 1.5},
        {".5", 0.5},
        {"1.", 1.0},
        {"-1e3", -1000.0},
        {"1E+2", 100.0},
        {"1e", std::string("1e")},
        {"9223372036854775807", std::int64_t{9223372036854775807}},
        {"12345678901234567890", Value::BigInteger{"12345678901234567890"}},
        {"-9223372036854775809", Value::BigInteger{"-9223372036854775809"}},
        {"+000123456789012345678901234567890", Value::BigInteger{"123456789012345678901234567890"}},
        {"0x10000000000000000", Value::BigInteger{"18446744073709551616"}},
        {"0x00FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
         Value::BigInteger{"340282366920938463463374607431768211455"}},
        {"0o1000000000000000000000", Value::BigInteger{"9223372036854775808"}},
        {".inf", std::numeric_limits<double>::infinity()},
        {"-.Inf", -std::numeric_limits<double>::infinity()},
        {"5m", std::string("5m")},
        {"127.0.0.1:1080", std::string("127.0.0.1:1080")},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ResolvePlainScalar(text), expected);
    }
    const Value nan = ResolvePlainScalar(".NaN");
    ASSERT_TRUE(std::holds_alternative<double>(nan.data));
    EXPECT_TRUE(std::isnan(std::get<double>(nan.data)));
}

TEST(YamlLayerTest, QuotedAndTaggedScalarsKeepTheirType) {
    auto map = ParseYamlMapping(
        "a: 'true'\nb: \"12\"\nc: !!str 12\nd: !!int '7'\ne: !!float 3\nf: !!bool true\n"
        "g: !custom 5\n");
    ASSERT_TRUE(map.has_value());
    Value::Map expected = {
        {"a", std::string("true")},
        {"b", std::string("12")},
        {"c", std::string("12")},
        {"d", std::int64_t{7}},
        {"e", 3.0},
        {"f", true},
        {"g", std::string("5")},
    };
    EXPECT_EQ(*map, expected);
}

TEST(YamlLayerTest, TypesOutsideTheCoreSchemaAreTexts) {
    auto map = ParseYamlMapping(
        "binary: !!binary aGVsbG8=\ntime: !!timestamp 2001-12-14t21:59:43.10-05:00\n"
        "set: !!set {x, y}\nomap: !!omap [x: 1, y: 2]\nint: !!int 12345678901234567890\n"
        "float: !!float 12345678901234567890\n");
    ASSERT_TRUE(map.has_value());
    Value::Map expected = {
        {"binary", std::string("aGVsbG8=")},
        {"time", std::string("2001-12-14t21:59:43.10-05:00")},
        {"set", Value::Map{{"x", Value::Null{}}, {"y", Value::Null{}}}},
        {"omap",
         Value::List{Value::Map{{"x", std::int64_t{1}}}, Value::Map{{"y", std::int64_t{2}}}}},
        {"int", Value::BigInteger{"12345678901234567890"}},
        {"float", 12345678901234567890.0},
    };
    EXPECT_EQ(*map, expected);
}

TEST(YamlLayerTest, LeavesOutEntriesWithoutAScalarKey) {
    for (std::string_view text : {
             "~: x\nkept: 1\n",
             "null: x\nkept: 1\n",
             "? [x]\n: y\nkept: 1\n",
             "{a: b}: y\nkept: 1\n",
             "kept: 1\n? [x]\n: y\n? [z]\n: y\n~: x\n",
         }) {
        SCOPED_TRACE(text);
        auto map = ParseYamlMapping(text);
        ASSERT_TRUE(map.has_value());
        EXPECT_EQ(*map, (Value::Map{{"kept", std::int64_t{1}}}));
    }
}

TEST(YamlLayerTest, BuildsNestedMappingsAndLists) {
    auto map = ParseYamlMapping(
        "storage:\n  endpoint: a:1\nlist: [1, x]\nbase: &b {k: v}\ncopy: *b\n1: number key\n");
    ASSERT_TRUE(map.has_value());
    Value::Map expected = {
        {"storage", Value::Map{{"endpoint", std::string("a:1")}}},
        {"list", Value::List{std::int64_t{1}, std::string("x")}},
        {"base", Value::Map{{"k", std::string("v")}}},
        {"copy", Value::Map{{"k", std::string("v")}}},
        {"1", std::string("number key")},
    };
    EXPECT_EQ(*map, expected);
}

TEST(YamlLayerTest, RefusesWhatIsNotOneCleanMapping) {
    for (std::string_view text : {
             "",
             "# comment\n",
             "- a\n",
             "scalar\n",
             "a: 1\na: 2\n",
             "a: {b: 1, b: 2}\n",
             "a: [\n",
             "~: x\nnull: y\n",
             "? [x]\n: y\n? [x]\n: z\n",
             "a: !!seq x\n",
             "a: !!int x\n",
             "a: !!bool yes\n",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(ParseYamlMapping(text).has_value());
    }
}

TEST(YamlLayerTest, AliasExpansionIsBounded) {
    // Each level refers to the one before ten times: 10^9 values if expanded without a bound.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 9; ++level) {
        std::string previous = "*l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + previous;
        text += "]\n";
    }
    EXPECT_FALSE(ParseYamlMapping(text).has_value());
}

TEST(YamlLayerTest, AliasExpansionIsBoundedByItsSize) {
    // One long scalar aliased a hundred times: few values, but a hundred times its bytes.
    const std::string scalar(1 << 20, 'x');
    std::string text = "one: &long " + scalar + "\nmany: [";
    for (int i = 0; i < 100; ++i) text += (i ? ", " : "") + std::string("*long");
    text += "]\n";
    EXPECT_FALSE(ParseYamlMapping(text).has_value());
    // The same scalar a few times is taken.
    auto few = ParseYamlMapping("one: &long " + scalar + "\nmany: [*long, *long]\n");
    ASSERT_TRUE(few.has_value());
    EXPECT_EQ(few->at("many"), (Value::List{scalar, scalar}));
}

TEST(YamlLayerTest, RefusesBytesThatYamlForbidsAndReadsEveryLineBreak) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::optional<Value::Map> map;  // nothing: the file is refused
    };
    const std::vector<Case> cases = {
        // Control bytes, NUL among them, plain or quoted.
        {"password: a\0bcdef\n"s, std::nullopt},
        {"password: \"a\0b\"\n"s, std::nullopt},
        {"cycle: 9m\x01\n", std::nullopt},
        {"a: 'x\x1by'\n", std::nullopt},
        {"a: x\x0b\n", std::nullopt},
        {"a: x\x0c\n", std::nullopt},
        // Bytes that are no UTF-8: stray, cut short, overlong, a surrogate, past U+10FFFF; and
        // a file in UTF-16.
        {"a: \xff\n", std::nullopt},
        {"a: \x80\n", std::nullopt},
        {"a: caf\xc3\n", std::nullopt},
        {"a: \xe2\x82\n", std::nullopt},
        {"a: \xc0\xaf\n", std::nullopt},
        {"a: \xe0\x80\xaf\n", std::nullopt},
        {"a: \xed\xa0\x80\n", std::nullopt},
        {"a: \xf4\x90\x80\x80\n", std::nullopt},
        {"\xff\xfek\0:\0 \0x\0\n\0"s, std::nullopt},
        // What YAML allows: tabs, UTF-8, a byte order mark.
        {"a: 'x\ty'\n", Value::Map{{"a", std::string("x\ty")}}},
        {"a: caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\n",
         Value::Map{{"a", std::string("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91")}}},
        {"\xef\xbb\xbfk: 1\n", Value::Map{{"k", std::int64_t{1}}}},
        // A lone CR and CR LF break lines as LF does.
        {"cycle: 9m\r", Value::Map{{"cycle", std::string("9m")}}},
        {"a: 1\rb: x\r", Value::Map{{"a", std::int64_t{1}}, {"b", std::string("x")}}},
        {"a: 1\r\nb: x\r\n", Value::Map{{"a", std::int64_t{1}}, {"b", std::string("x")}}},
        {"a: |\r  one\r  two\r", Value::Map{{"a", std::string("one\ntwo\n")}}},
        {"s:\r  k: v\r\n", Value::Map{{"s", Value::Map{{"k", std::string("v")}}}}},
    };
    for (const auto& [text, map] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_EQ(ParseYamlMapping(text), map);
    }
}

}  // namespace
}  // namespace skerro::config
