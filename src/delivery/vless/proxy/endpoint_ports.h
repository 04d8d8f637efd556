#pragma once

#include <string_view>

#include "common/error.h"

namespace skerro::delivery::vless {

// Checks that every port the proxy API's endpoint names is from 1 to 65535: the gRPC library
// takes a larger number modulo 65536, and would drive whatever listens on the port it wraps to.
// The endpoint is host:port ("[v6]:port"), or a target of the library's dns: scheme naming one,
// or of its ipv4: and ipv6: schemes naming a list of them. An address without a port (the
// library's default port then), a bare IPv6 address, and targets of the other schemes (unix:)
// are left to the library. Fails with the reason ("address 127.0.0.1:70000: invalid port").
[[nodiscard]] Status CheckEndpointPorts(std::string_view endpoint);

}  // namespace skerro::delivery::vless
