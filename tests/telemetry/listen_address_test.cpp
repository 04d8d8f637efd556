#include "telemetry/listen_address.h"

#include <gtest/gtest.h>

namespace skerro::telemetry {
namespace {

TEST(ListenAddressTest, TakesOneIpv4AddressOrNameWithAPort) {
    const std::pair<const char*, const char*> taken[] = {
        {"127.0.0.1:9100", "127.0.0.1:9100"},
        {"0.0.0.0:1", "0.0.0.0:1"},
        {"localhost:65535", "localhost:65535"},
        {"node-7.example:09100", "node-7.example:9100"},
    };
    for (const auto& [listen, option] : taken) {
        SCOPED_TRACE(listen);
        Result<std::string> port = ListeningPort(listen);
        ASSERT_TRUE(port.has_value()) << port.error().message;
        EXPECT_EQ(*port, option);
    }
}

TEST(ListenAddressTest, RefusesWhatWouldBindOtherThanAsked) {
    const std::pair<const char*, const char*> refused[] = {
        {"9100", "\"9100\": expected host:port"},
        {":9100",
         "\":9100\": the host is missing; 127.0.0.1:PORT serves this host only, 0.0.0.0:PORT "
         "every IPv4 address"},
        {"[::1]:9100",
         "\"[::1]:9100\": IPv6 addresses cannot be served; give an IPv4 address or "
         "a name"},
        {"::1:9100", "\"::1:9100\": the host must be an IPv4 address or a host name"},
        {"127.0.0.1:9100,127.0.0.1:9200",
         "\"127.0.0.1:9100,127.0.0.1:9200\": the host must be an IPv4 address or a host name"},
        {"127.0.0.1:9100s", "\"127.0.0.1:9100s\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:9100r", "\"127.0.0.1:9100r\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:", "\"127.0.0.1:\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:0", "\"127.0.0.1:0\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:65536", "\"127.0.0.1:65536\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:-1", "\"127.0.0.1:-1\": the port must be a number from 1 to 65535"},
        {"127.0.0.1:+80", "\"127.0.0.1:+80\": the port must be a number from 1 to 65535"},
        {"127.0.0.1: 80", "\"127.0.0.1: 80\": the port must be a number from 1 to 65535"},
        {"host name:80", "\"host name:80\": the host must be an IPv4 address or a host name"},
    };
    for (const auto& [listen, error] : refused) {
        SCOPED_TRACE(listen);
        Result<std::string> port = ListeningPort(listen);
        ASSERT_FALSE(port.has_value()) << *port;
        EXPECT_EQ(port.error().message, error);
    }
}

}  // namespace
}  // namespace skerro::telemetry
