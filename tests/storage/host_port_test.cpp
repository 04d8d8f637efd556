#include "storage/host_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/connector.h"

namespace skerro::storage {
namespace {

using ::testing::HasSubstr;

TEST(HostPort, SplitsNamesAndLiterals) {
    struct Case {
        std::string address;
        std::string host;
        std::uint16_t port;
    };
    for (const Case& c : std::vector<Case>{{"redis:6379", "redis", 6379},
                                           {":6379", "", 6379},
                                           {"[::1]:1", "::1", 1},
                                           {"10.0.0.1:65535", "10.0.0.1", 65535},
                                           {"host:007", "host", 7}}) {
        SCOPED_TRACE(c.address);
        auto split = SplitHostPort(c.address);
        ASSERT_TRUE(split.has_value()) << split.error().message;
        EXPECT_EQ(split->host, c.host);
        EXPECT_EQ(split->port, c.port);
    }
}

TEST(HostPort, RejectsMissingOrBadPorts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"redis", "missing port"},       {"[::1]", "missing port"},
        {"::1:6379", "too many colons"}, {"redis:", "invalid port"},
        {"redis:0", "invalid port"},     {"redis:65536", "invalid port"},
        {"redis:+80", "invalid port"},   {"redis:http", "invalid port"},
        {"[::1:80", "missing ']'"},      {"a]b:80", "unexpected bracket"},
    };
    for (const auto& [address, reason] : cases) {
        auto split = SplitHostPort(address);
        ASSERT_FALSE(split.has_value()) << address;
        EXPECT_THAT(split.error().message, HasSubstr(reason)) << address;
    }
}

// What a Sentinel answers (host and port apart) joined back so that SplitHostPort reads it.
TEST(HostPort, JoinsWhatItSplits) {
    for (const auto& [host, port, joined] : std::vector<std::array<std::string, 3>>{
             {"10.0.0.5", "6379", "10.0.0.5:6379"},
             {"redis.internal", "6380", "redis.internal:6380"},
             {"::1", "6379", "[::1]:6379"},
             {"fe80::1%eth0", "1", "[fe80::1%eth0]:1"}}) {
        EXPECT_EQ(JoinHostPort(host, port), joined);
        auto split = SplitHostPort(joined);
        ASSERT_TRUE(split.has_value()) << joined;
        EXPECT_EQ(split->host, host);
        EXPECT_EQ(std::to_string(split->port), port);
    }
}

TEST(Endpoint, ChoosesTheTransportByTheAddress) {
    EXPECT_EQ(EndpointFor("", "").address, "localhost:6379");
    EXPECT_EQ(EndpointFor("", "").network, "tcp");
    EXPECT_EQ(EndpointFor(":6379", "").address, ":6379");
    EXPECT_EQ(EndpointFor("/run/redis.sock", "").network, "unix");
    EXPECT_EQ(EndpointFor("redis:6379", "pw").network, "tcp");
}

}  // namespace
}  // namespace skerro::storage
