#pragma once

#include <string>
#include <vector>

namespace skerro::storage {

// Where Sentinels tell the master's address; with no addresses the endpoint is fixed.
struct SentinelConfig {
    std::vector<std::string> Addresses{};  // host:port of each Sentinel
    std::string Master = "mymaster";       // the name under which the Sentinels watch it
    std::string Password{};                // the Sentinels' own; empty: none
    // Replicas that must acknowledge each charge batch (WAIT), a decimal count; "0": none.
    std::string Replicas = "1";
    // How long the master waits for them, a duration text.
    std::string ReplicaTimeout = "1s";
};

// TLS on every store connection, the Sentinels' included.
struct TlsConfig {
    bool Enabled = false;
    std::string CA{};    // file of trusted certificates; empty: the system's trust store
    std::string Host{};  // name the server's certificate must carry; empty: the dialled host
    std::string Cert{};  // the client's certificate, for servers that ask for one; empty: none
    std::string Key{};   // the client certificate's private key
};

// Settings of the store connection.
struct Config {
    std::string Endpoint;   // host:port, or a Unix socket path beginning with "/"
    std::string Password;   // empty: no authentication
    std::string Proxy;      // host:port of a SOCKS5 proxy; empty: connect directly
    std::string Journal{};  // file of usage read and not yet charged; empty: kept in memory
    SentinelConfig Sentinel{};
    TlsConfig Tls{};
};

}  // namespace skerro::storage
