// NewRedis refuses at once what would fail every connection for as long as the daemon runs, and
// takes what can work; it opens no connection either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/redis.h"
#include "tests/storage/captured_log.h"

namespace skerro::storage {
namespace {

TEST(NewRedis, RefusesAddressesAndReplicaSettingsThatCannotWork) {
    struct Case {
        const char* name;
        std::string endpoint;
        std::vector<std::string> sentinels;
        std::string replicas;
        std::string timeout;
        std::string reason;  // how the reason begins; empty: made
    };
    const Case cases[] = {
        {"host:port", "127.0.0.1:6379", {}, "1", "1s", ""},
        {"empty: localhost:6379", "", {}, "1", "1s", ""},
        {"a Unix socket", "/run/redis/redis.sock", {}, "1", "1s", ""},
        {"an IPv6 literal", "[::1]:6379", {}, "1", "1s", ""},
        {"no port",
         "127.0.0.1",
         {},
         "1",
         "1s",
         "storage.endpoint \"127.0.0.1\": address 127.0.0.1: missing port"},
        {"URL form",
         "redis://127.0.0.1:6379",
         {},
         "1",
         "1s",
         "storage.endpoint \"redis://127.0.0.1:6379\": a URL; give host:port"},
        {"URL form with a password",
         "redis://default:hunter2@127.0.0.1:6379",
         {},
         "1",
         "1s",
         "storage.endpoint \"redis://(hidden)@127.0.0.1:6379\": a URL; give host:port"},
        {"credentials without a port",
         "default:hunter2@10.0.0.5",
         {},
         "1",
         "1s",
         "storage.endpoint \"(hidden)@10.0.0.5\": address (hidden)@10.0.0.5: "},
        {"a Sentinel without a port",
         "",
         {"10.0.0.1:26379", "10.0.0.2"},
         "1",
         "1s",
         "storage.sentinel.addresses \"10.0.0.2\": address 10.0.0.2: missing port"},
        {"Sentinels, no WAIT", "", {"10.0.0.1:26379"}, "0", "1s", ""},
        {"a replica count that is no count",
         "",
         {"10.0.0.1:26379"},
         "one",
         "1s",
         "storage.sentinel.replicas \"one\": not a count of replicas"},
        {"a negative replica count",
         "",
         {"10.0.0.1:26379"},
         "-1",
         "1s",
         "storage.sentinel.replicas \"-1\": not a count of replicas"},
        {"a wait of zero",
         "",
         {"10.0.0.1:26379"},
         "1",
         "0",
         "storage.sentinel.replica_timeout \"0\": must be positive"},
        {"a wait that is no duration",
         "",
         {"10.0.0.1:26379"},
         "1",
         "soon",
         "storage.sentinel.replica_timeout \"soon\": invalid duration \"soon\": "},
        // Without Sentinels the replica settings are not used, but still read: one given is meant.
        {"replica settings without Sentinels", "127.0.0.1:6379", {}, "0", "250ms", ""},
        {"a replica count that is no count, without Sentinels",
         "127.0.0.1:6379",
         {},
         "one",
         "1s",
         "storage.sentinel.replicas \"one\": not a count of replicas"},
        {"a wait that is no duration, without Sentinels",
         "",
         {},
         "1",
         "5min",
         "storage.sentinel.replica_timeout \"5min\": invalid duration \"5min\": unknown unit "
         "\"min\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::CapturedLog log;
        Config config;
        config.Endpoint = c.endpoint;
        config.Proxy = "";
        config.Sentinel.Addresses = c.sentinels;
        config.Sentinel.Replicas = c.replicas;
        config.Sentinel.ReplicaTimeout = c.timeout;
        auto client = NewRedis(config, log.Logger());
        if (c.reason.empty()) {
            EXPECT_TRUE(client.has_value()) << client.error().reason.message;
            continue;
        }
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().message, "invalid store settings");
        EXPECT_THAT(client.error().reason.message, ::testing::StartsWith(c.reason));
        // A password written into the address never reaches the fatal line.
        EXPECT_THAT(client.error().reason.message, ::testing::Not(::testing::HasSubstr("hunter2")));
    }
}

TEST(NewRedis, FailsWithTheTlsLineWhenTheFilesCannotBeLoaded) {
    testing::CapturedLog log;
    Config config;
    config.Endpoint = "127.0.0.1:6380";
    config.Proxy = "";
    config.Tls = {.Enabled = true, .CA = "/nonexistent/ca.pem"};
    auto client = NewRedis(config, log.Logger());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message, "failed to set up tls");
    EXPECT_NE(client.error().reason.message.find("/nonexistent/ca.pem"), std::string::npos)
        << client.error().reason.message;
}

}  // namespace
}  // namespace skerro::storage
