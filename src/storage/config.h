#pragma once

#include <string>

namespace skerro::storage {

// Settings of the store connection.
struct Config {
    std::string Endpoint;  // host:port, or a Unix socket path beginning with "/"
    std::string Password;  // empty: no authentication
    std::string Proxy;     // host:port of a SOCKS5 proxy; empty: connect directly
    std::string Journal{};  // file of usage read and not yet charged; empty: kept in memory
};

}  // namespace skerro::storage
