#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "storage/connection.h"
#include "storage/dialer.h"
#include "storage/logger.h"
#include "storage/open_sockets.h"
#include "storage/store_settings.h"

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

// A connection to the server at `endpoint`, greeted as Connector::Open greets it, but neither
// listed nor checked: for asking a Sentinel.
[[nodiscard]] Result<Connection> OpenGreeted(const Dialer& dialer, const Endpoint& endpoint);

// Sends one command on `connection` and reads its reply; an error answer is a reply here.
[[nodiscard]] Result<Reply> Call(Connection& connection,
                                 std::initializer_list<std::string_view> args);

class Sentinels;

// Opens ready-to-use connections: dials, then greets the server. Every connection it opens is
// listed until it goes: with Sentinels, a master that moves ends each connection to its old
// address at once, busy or not.
class Connector {
public:
    // Where the client's own lines go, and whether the first connection to a server, and the
    // first to each new master, has the server's settings checked (see CheckStoreSettings),
    // naming what eviction would cost.
    struct Checks {
        std::shared_ptr<const Logger> log;
        bool settings = false;
        EvictionStake stake{};
    };

    // Connections to the server at `endpoint`.
    Connector(std::shared_ptr<const Dialer> dialer, Endpoint endpoint, Checks checks);
    // Connections to the master that `sentinels` name, greeted with `password`.
    Connector(std::shared_ptr<const Dialer> dialer, std::shared_ptr<Sentinels> sentinels,
              std::string password, Checks checks);

    // A new connection after the handshake: HELLO 3 (with AUTH default and the password when
    // there is one); against a server without HELLO, AUTH with the password alone and RESP2.
    // Any other error answer fails with the server's text, code kRefused; a connection that
    // cannot be made or breaks fails with code kUnavailable. The password never appears in an
    // error.
    //
    // With Sentinels, the connection goes to the master they name, checked as
    // Sentinels::OpenMaster says: a connection made while the master moved is closed, never
    // handed out.
    [[nodiscard]] Result<Connection> Open() const;

    // How many times the master has been found at a new address; always 0 without Sentinels.
    std::uint64_t MasterChanges() const;
    // Calls `moved` each time the master moves to another address (see Sentinels::OnMove),
    // until the returned handle goes; null without Sentinels.
    [[nodiscard]] std::shared_ptr<void> OnMasterMove(std::function<void()> moved) const;

    // Where the client's own lines go.
    const Logger& Log() const { return *checks_.log; }

private:
    [[nodiscard]] Result<Connection> openAt(std::string_view address) const;
    [[nodiscard]] Result<Connection> openMaster() const;
    // Checks the settings of the server at `address` when it is not the one checked last.
    void checkSettingsOnce(Connection& connection, const std::string& address) const;

    std::shared_ptr<const Dialer> dialer_;
    Endpoint endpoint_;
    Checks checks_;
    std::shared_ptr<Sentinels> sentinels_;  // null: the endpoint is fixed
    std::shared_ptr<OpenSockets> open_ = std::make_shared<OpenSockets>();
    mutable std::mutex checkedLock_;
    mutable std::string checked_;           // the server whose settings were checked last
    mutable bool settingsRefused_ = false;  // whether a refusal to show them was logged
    std::shared_ptr<void> moves_;           // last: it ends the old master's connections
};

}  // namespace skerro::storage
