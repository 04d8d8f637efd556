#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::telemetry {

// The metrics server's `listen` setting: HOST:PORT, where HOST is an IPv4 address in dotted
// decimal (four numbers from 0 to 255) or a host name (letters, digits, "." and "-", not all
// digits and dots), and PORT a number from 1 to 65535.
struct ListenAddress {
    std::string host;
    int port = 0;
};

// `listen` checked. Anything else fails with the reason: an empty host (which some read as
// every address and others as this host), an IPv6 address, an IPv4 address out of range
// (256.0.0.0 is no address, not 0.0.0.0), or a list of addresses or marks that would bind more
// than was asked for.
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view listen);

// The one IPv4 socket address to bind: the host's own address, or the first IPv4 address its
// name resolves to. Fails with the reason when the name does not resolve.
[[nodiscard]] Result<sockaddr_in> ResolveListenAddress(const ListenAddress& address);

}  // namespace skerro::telemetry
