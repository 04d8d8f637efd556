#pragma once

#include <string>

namespace skerro::storage {

// Settings of the store connection.
struct Config {
    std::string Endpoint;  // host:port, or a Unix socket path beginning with "/"
    std::string Password;  // empty: no authentication
    std::string Proxy;     // host:port of a SOCKS5 proxy; empty: connect directly
};

}  // namespace skerro::storage
