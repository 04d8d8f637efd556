/*
 * Checks the two steps from a host:port text to the socket address to bind: ParseListenAddress
 * splits and validates the text, ResolveListenAddress turns host and port into an IPv4
 * sockaddr_in. The first two tests cover accepted and refused texts. The last builds ListenAddress
 * values by hand, so it tests resolving without the parser. Refusals are compared as text, so a
 * change of wording in the code under test must be made here as well.
 */
#include "telemetry/listen_address.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skerro::telemetry {
namespace {

using ::testing::StartsWith;

TEST(ListenAddressTest, TakesOneIpv4AddressOrNameWithAPort) {
    struct Case {
        const char* listen;
        const char* host;
        int port;
    };
    // The ports reach both ends of the range, 1 and 65535. A leading zero in the port is dropped,
    // 09100 giving 9100, though one in an octet is refused below. 1.example begins with a digit
    // yet counts as a name.
    const Case taken[] = {
        {"127.0.0.1:9100", "127.0.0.1", 9100},
        {"0.0.0.0:1", "0.0.0.0", 1},
        {"255.255.255.255:80", "255.255.255.255", 80},
        {"localhost:65535", "localhost", 65535},
        {"node-7.example:09100", "node-7.example", 9100},
        {"1.example:80", "1.example", 80},
    };
    for (const Case& c : taken) {
        SCOPED_TRACE(c.listen);
        Result<ListenAddress> address = ParseListenAddress(c.listen);
        // The text after << is evaluated only on failure, so error() is not called on a result
        // that holds an address.
        ASSERT_TRUE(address.has_value()) << address.error().message;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port, c.port);
    }
}

TEST(ListenAddressTest, RefusesWhatWouldBindOtherThanAsked) {
    const std::string noAddress =
        ": the host is no IPv4 address: four numbers from 0 to 255 joined by dots, without "
        "leading zeros";
    const std::pair<std::string, std::string> refused[] = {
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
        // Octets past 255 would wrap: 256.0.0.0 to every interface, 383.0.0.1 to loopback.
        {"256.0.0.0:9100", "\"256.0.0.0:9100\"" + noAddress},
        {"383.0.0.1:9100", "\"383.0.0.1:9100\"" + noAddress},
        {"127.0.0.256:9100", "\"127.0.0.256:9100\"" + noAddress},
        {"4294967296.0.0.1:9100", "\"4294967296.0.0.1:9100\"" + noAddress},
        {"127.1:9100", "\"127.1:9100\"" + noAddress},
        {"2130706433:9100", "\"2130706433:9100\"" + noAddress},
        {"1.2.3.4.5:9100", "\"1.2.3.4.5:9100\"" + noAddress},
        {"127.0.0.01:9100", "\"127.0.0.01:9100\"" + noAddress},
        {"127..0.1:9100", "\"127..0.1:9100\"" + noAddress},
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
        Result<ListenAddress> address = ParseListenAddress(listen);
        ASSERT_FALSE(address.has_value()) << address->host;
        EXPECT_EQ(address.error().message, error);
    }
}

TEST(ListenAddressTest, ResolvesToTheOneAddressGivenOrNamed) {
    const std::pair<ListenAddress, const char*> cases[] = {
        {{"127.0.0.1", 9100}, "127.0.0.1"},
        {{"0.0.0.0", 1}, "0.0.0.0"},
        {{"127.0.0.2", 80}, "127.0.0.2"},
        {{"localhost", 65535}, "127.0.0.1"},
    };
    for (const auto& [address, bound] : cases) {
        SCOPED_TRACE(address.host);
        Result<sockaddr_in> resolved = ResolveListenAddress(address);
        ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &resolved->sin_addr, text, sizeof(text));
        EXPECT_STREQ(text, bound);
        // sin_port is in network byte order; without ntohs a little-endian machine would read 9100
        // (0x238C) as 0x8C23, 35875.
        EXPECT_EQ(ntohs(resolved->sin_port), address.port);
    }

    // A name that cannot resolve (the .invalid domain never does) says so, not "invalid port".
    Result<sockaddr_in> unknown = ResolveListenAddress({"no-such-host.invalid", 9100});
    ASSERT_FALSE(unknown.has_value());
    // The text in the parentheses is not compared; the prefix shows that the message repeats the
    // port along with the host.
    EXPECT_THAT(unknown.error().message,
                StartsWith("\"no-such-host.invalid:9100\": the host name does not resolve to an "
                           "IPv4 address ("));
}

}  // namespace
}  // namespace skerro::telemetry
