/*
 * Checks how NAME=value entries become a nested mapping: names are lowered and split at
 * underscores, and the values stay text. A second function tells which variable set each dotted
 * key, and a third lists the process's own entries.
 */
#include "config/env_layer.h"

#include <gtest/gtest.h>

namespace skerro::config {
namespace {

TEST(EnvironmentLayerTest, BuildsNestedTextsFromNames) {
    // Only the first equals sign separates name from value, so a=b survives. EMPTY= is kept as
    // empty text.
    std::vector<std::string_view> entries = {
        "STORAGE_ENDPOINT=a=b",
        "Logger_Level=info",
        "PATH=/bin",
        "WIREGUARD_ALLOWED_IPS=x",
        "EMPTY=",
    };
    Value::Map expected = {
        {"storage", Value::Map{{"endpoint", std::string("a=b")}}},
        {"logger", Value::Map{{"level", std::string("info")}}},
        {"path", std::string("/bin")},
        {"wireguard", Value::Map{{"allowed", Value::Map{{"ips", std::string("x")}}}}},
        {"empty", std::string()},
    };
    EXPECT_EQ(EnvironmentMapping(entries), expected);
}

TEST(EnvironmentLayerTest, SkipsEntriesWithoutNameOrEquals) {
    std::vector<std::string_view> entries = {"=x", "NOEQUALS", "A=1"};
    Value::Map expected = {{"a", std::string("1")}};
    EXPECT_EQ(EnvironmentMapping(entries), expected);
}

TEST(EnvironmentLayerTest, ShorterKeyWinsOverKeysRunningThroughIt) {
    Value::Map expected = {{"cycle", std::string("1m")}};
    // A key cannot hold both text and keys below it, so one entry must give way, and the order
    // must not decide which.
    for (auto entries : {std::vector<std::string_view>{"CYCLE=1m", "CYCLE_EXTRA_MORE=2"},
                         std::vector<std::string_view>{"CYCLE_EXTRA_MORE=2", "CYCLE=1m"}}) {
        EXPECT_EQ(EnvironmentMapping(entries), expected);
    }
}

TEST(EnvironmentLayerTest, NamesTheVariableOfEachKey) {
    // Both spellings lead to storage.endpoint, and the later one is the name reported.
    std::vector<std::string_view> entries = {"Storage_Endpoint=a:1", "CYCLE_EXTRA=1", "=x",
                                             "NOEQUALS", "STORAGE_ENDPOINT=b:2"};
    VariableNames expected = {{"storage.endpoint", "STORAGE_ENDPOINT"},
                              {"cycle.extra", "CYCLE_EXTRA"}};
    EXPECT_EQ(EnvironmentVariableNames(entries), expected);
}

TEST(EnvironmentLayerTest, ProcessEnvironmentIsRead) {
    ::setenv("SKERRO_TEST_VARIABLE", "seen", 1);
    // The process has other entries too, so the loop looks for the one set above.
    bool found = false;
    for (std::string_view entry : ProcessEnvironment()) {
        found = found || entry == "SKERRO_TEST_VARIABLE=seen";
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace skerro::config
