// The usage text: every setting, the variable that reaches it and its default, from the same
// list of settings the configuration is built from.

#include "config/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace skerro::config {
namespace {

using ::testing::ContainsRegex;
using ::testing::StartsWith;

TEST(UsageTest, NamesEverySettingWithItsVariableAndDefault) {
    const std::string usage = Usage();
    EXPECT_THAT(usage, StartsWith("usage: skerro [--help | -h]\n"));
    struct Line {
        const char* key;
        const char* variable;
        const char* value;
    };
    const Line lines[] = {
        {"vless.endpoint", "VLESS_ENDPOINT", "\"0.0.0.0:1111\""},
        {"vless.inbound", "VLESS_INBOUND", "\"vless-inbound\""},
        {"vless.counters", "VLESS_COUNTERS", "\"reset\""},
        {"storage.endpoint", "STORAGE_ENDPOINT", "\":6379\""},
        {"storage.password", "STORAGE_PASSWORD", "\"\""},
        {"storage.sentinel.addresses", "STORAGE_SENTINEL_ADDRESSES", "\\[\\]"},
        // A key with "_" of its own has no variable.
        {"storage.sentinel.replica_timeout", "\\(file only\\)", "\"1s\""},
        {"wireguard.allowed_ips", "\\(file only\\)", "\\[\"ipv4\"\\]"},
        {"storage.tls.enabled", "STORAGE_TLS_ENABLED", "false"},
        {"logger.debug", "LOGGER_DEBUG", "true"},
        {"metrics.listen", "METRICS_LISTEN", "\"\""},
        {"cycle", "CYCLE", "\"5m\""},
    };
    for (const Line& line : lines) {
        SCOPED_TRACE(line.key);
        EXPECT_THAT(usage, ContainsRegex(std::string("\n  ") + line.key + " +" + line.variable +
                                         " +" + line.value + "\n"));
    }
    // Where the package puts the guide.
    EXPECT_THAT(usage, ::testing::HasSubstr(" /usr/share/doc/skerro/operations.md "));
}

}  // namespace
}  // namespace skerro::config
