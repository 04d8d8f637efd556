// The first line of every start: what the daemon runs with, as the operator checks it.
#include "config/settings_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/logger/capture_output.h"

namespace skerro::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

std::vector<std::string> settingsLines(const Config& config) {
    auto output = std::make_shared<logger::CaptureOutput>();
    logger::Config json;
    json.Encode = "json";
    json.Level = "info";
    LogSettingsInForce(config,
                       *logger::NewLogger(json, output, std::make_shared<logger::CaptureOutput>()));
    return output->Lines();
}

TEST(SettingsLineTest, NamesTheStoreAsItIsDialled) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::vector<std::string> sentinels;
        std::string shown;
    };
    const Case cases[] = {
        {"empty: the local default", "", {}, "localhost:6379"},
        {"host:port", "10.0.0.5:6379", {}, "10.0.0.5:6379"},
        {"a Unix socket", "/run/redis/redis.sock", {}, "/run/redis/redis.sock"},
        {"credentials written into it",
         "redis://default:hunter2@10.0.0.5:6379",
         {},
         "redis://(hidden)@10.0.0.5:6379"},
        {"Sentinels, the endpoint unused",
         "",
         {"s1:26379", "s2:26379"},
         "sentinels s1:26379,s2:26379 master mymaster"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = Defaults();
        storage::Config store = *config.Storage;
        store.Endpoint = c.endpoint;
        store.Sentinel.Addresses = c.sentinels;
        config.Storage = std::make_shared<const storage::Config>(store);
        const std::vector<std::string> lines = settingsLines(config);
        ASSERT_THAT(lines, SizeIs(1));
        EXPECT_THAT(lines[0], HasSubstr("\"msg\":\"settings in force\""));
        EXPECT_THAT(lines[0], HasSubstr("\"store\":\"" + c.shown + "\""));
        EXPECT_THAT(lines[0], Not(HasSubstr("hunter2")));
    }
}

}  // namespace
}  // namespace skerro::config
