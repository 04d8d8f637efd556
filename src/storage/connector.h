#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "storage/connection.h"
#include "storage/dialer.h"

namespace skerro::storage {

// Where the server is and how to greet it.
struct Endpoint {
    std::string network;  // "tcp" or "unix"
    std::string address;
    std::string password;  // empty: none
};

// The endpoint for a store address: a Unix socket when it begins with "/", TCP otherwise, with
// "localhost:6379" standing for the empty address.
Endpoint EndpointFor(const std::string& address, std::string password);

// Opens ready-to-use connections: dials, then greets the server.
class Connector {
public:
    Connector(std::shared_ptr<const Dialer> dialer, Endpoint endpoint)
        : dialer_(std::move(dialer)), endpoint_(std::move(endpoint)) {}

    // A new connection after the handshake: HELLO 3 (with AUTH default and the password when
    // there is one); against a server without HELLO, AUTH with the password alone and RESP2.
    // Any other error answer fails with the server's text, code kRefused; a connection that
    // cannot be made or breaks fails with code kUnavailable. The password never appears in an
    // error.
    [[nodiscard]] Result<Connection> Open() const;

private:
    [[nodiscard]] Status handshake(Connection& connection) const;
    [[nodiscard]] Result<Reply> call(Connection& connection,
                                     std::initializer_list<std::string_view> args) const;

    std::shared_ptr<const Dialer> dialer_;
    Endpoint endpoint_;
};

}  // namespace skerro::storage
