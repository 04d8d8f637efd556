#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace skerro {

// An address split at its last colon; an IPv6 literal comes without its brackets.
struct HostPort {
    std::string host;  // may be empty: the local host
    std::uint16_t port = 0;
};

// Splits "host:port" or "[v6]:port" and checks that the port is a decimal number in 1..65535.
[[nodiscard]] Result<HostPort> SplitHostPort(std::string_view address);

// `address` with what stands before its last "@" (credentials, as in redis://user:secret@host:6379)
// read "(hidden)", a scheme kept; for log lines that quote an address as it was given.
std::string WithoutCredentials(std::string_view address);

// "host:port", with an IPv6 literal in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace skerro
