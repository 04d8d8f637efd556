#pragma once

#include <string_view>

#include "common/error.h"

namespace skerro::delivery::vless {

// Checks that every address of the proxy API's endpoint names a port, from 1 to 65535: the gRPC
// library would dial its default port, 443, for an address without one, and takes a larger
// number modulo 65536, driving whatever listens on the port it wraps to. The endpoint is
// host:port ("[v6]:port"), or a target of the library's dns: scheme naming one, or of its ipv4:
// and ipv6: schemes naming a list of them. A bare IPv6 address, a port by service name, and
// targets of the other schemes (unix:) are left to the library. Fails with the reason
// ("address 127.0.0.1: missing port", "address 127.0.0.1:70000: invalid port").
[[nodiscard]] Status CheckEndpointPorts(std::string_view endpoint);

}  // namespace skerro::delivery::vless
