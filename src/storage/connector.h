#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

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

// Sends one command on `connection` and reads its reply; an error answer is a reply here.
[[nodiscard]] Result<Reply> Call(Connection& connection,
                                 std::initializer_list<std::string_view> args);

class Sentinels;

// Opens ready-to-use connections: dials, then greets the server.
class Connector {
public:
    // Connections to the server at `endpoint`.
    Connector(std::shared_ptr<const Dialer> dialer, Endpoint endpoint)
        : dialer_(std::move(dialer)), endpoint_(std::move(endpoint)) {}
    // Connections to the master that `sentinels` name, greeted with `password`.
    Connector(std::shared_ptr<const Dialer> dialer, std::shared_ptr<Sentinels> sentinels,
              std::string password);

    // A new connection after the handshake: HELLO 3 (with AUTH default and the password when
    // there is one); against a server without HELLO, AUTH with the password alone and RESP2.
    // Any other error answer fails with the server's text, code kRefused; a connection that
    // cannot be made or breaks fails with code kUnavailable. The password never appears in an
    // error.
    //
    // With Sentinels, the master's address is asked of them first, and after the handshake ROLE
    // must answer "master". A failure to reach the address they give, or another role, is
    // followed by asking them again, a few times in all; then Open fails with kUnavailable,
    // naming the master and the last reason. A master name that no Sentinel knows, and a
    // refused handshake, fail at once.
    [[nodiscard]] Result<Connection> Open() const;

    // How many times the master has been found at a new address; always 0 without Sentinels.
    std::uint64_t MasterChanges() const;
    // Calls `moved` each time the master moves to another address (see Sentinels::OnMove),
    // until the returned handle goes; null without Sentinels.
    [[nodiscard]] std::shared_ptr<void> OnMasterMove(std::function<void()> moved) const;

private:
    [[nodiscard]] Result<Connection> openAt(std::string_view address) const;
    [[nodiscard]] Result<Connection> openMaster() const;
    [[nodiscard]] Status handshake(Connection& connection) const;

    std::shared_ptr<const Dialer> dialer_;
    Endpoint endpoint_;
    std::shared_ptr<Sentinels> sentinels_;  // null: the endpoint is fixed
};

}  // namespace skerro::storage
