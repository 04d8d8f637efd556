#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro::telemetry {

// The metrics server's `listen` setting checked and written as the web server's listening-port
// option. Taken: HOST:PORT, where HOST is an IPv4 address or a host name (letters, digits, "."
// and "-") and PORT a number from 1 to 65535; exactly that one address is bound. Anything else
// fails with the reason: an empty host (which some read as every address and others as this
// host), an IPv6 address (the web server is built without IPv6), or option syntax of the web
// server's own (several ports, TLS or redirect marks) that would bind more than was asked for.
[[nodiscard]] Result<std::string> ListeningPort(std::string_view listen);

}  // namespace skerro::telemetry
