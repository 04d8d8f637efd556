/*
 * Runs CheckEndpointPorts over a table of endpoint strings, covering plain host and port pairs,
 * bracketed IPv6, dns, ipv4, ipv6 and unix forms. An empty expected error means the endpoint must
 * be accepted; otherwise the message must match word for word.
 */
#include "delivery/vless/proxy/endpoint_ports.h"

#include <gtest/gtest.h>

namespace skerro::delivery::vless {
namespace {

TEST(EndpointPortsTest, RefusesAnAddressWithoutAPortAndEveryPortOutsideTheRange) {
    struct Case {
        std::string endpoint;
        std::string error;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:1111", ""},
        {"proxy.example:65535", ""},
        {"[::1]:1", ""},
        {"dns:///localhost:1111", ""},
        {"dns://8.8.8.8:53/proxy.example:1111", ""},
        {"ipv4:127.0.0.1:1,127.0.0.2:65535", ""},
        {"ipv6:[::1]:1111", ""},
        // Left to the library, which gives its own reason.
        {"::1", ""},
        {"unix:/run/xray/api.sock", ""},
        {"localhost:http", ""},
        {"", ""},
        // No port: the library would dial 443.
        {"127.0.0.1", "address 127.0.0.1: missing port"},
        {"localhost", "address localhost: missing port"},
        {"[::1]", "address [::1]: missing port"},
        {"dns:///localhost", "address localhost: missing port"},
        {"ipv4:127.0.0.1:1111,127.0.0.2", "address 127.0.0.2: missing port"},
        {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:71111", "address 127.0.0.1:71111: invalid port"},
        {"127.0.0.1:0", "address 127.0.0.1:0: invalid port"},
        {"127.0.0.1:99999999999999999999", "address 127.0.0.1:99999999999999999999: invalid port"},
        {"[::1]:65536", "address [::1]:65536: invalid port"},
        {"dns:///localhost:65536", "address localhost:65536: invalid port"},
        {"dns:localhost:70000", "address localhost:70000: invalid port"},
        {"dns://8.8.8.8:53/proxy.example:65537", "address proxy.example:65537: invalid port"},
        {"ipv4:127.0.0.1:1,127.0.0.2:65537", "address 127.0.0.2:65537: invalid port"},
        {"ipv6:[::1]:1111,[::2]:0", "address [::2]:0: invalid port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint);
        Status checked = CheckEndpointPorts(c.endpoint);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is
            // read only when there is one.
            EXPECT_TRUE(checked.has_value()) << checked.error().message;
        } else {
            // Ends the whole test if the endpoint was accepted, since the next line needs an error
            // to read.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().message, c.error);
        }
    }
}

}  // namespace
}  // namespace skerro::delivery::vless
