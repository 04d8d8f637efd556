#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/storage/loopback_server.h"

namespace skerro::testing {

// A scripted stand-in for a Redis server, for what a real one will not do on demand: answer
// LOADING, break a connection after reading a command, never answer, send bytes nobody asked
// for. Commands are decoded as the real server reads them and recorded.
class FakeRedis {
public:
    // What to do with one command.
    struct Action {
        std::string reply{};  // raw bytes to send back (may hold several replies, or none)
        bool close = false;   // then end the connection
    };
    // Decides the action for `command` on connection `connection` (0 for the first); nothing
    // means the default: HELLO gets a RESP3 greeting, anything else "-ERR unscripted".
    using Script = std::function<std::optional<Action>(const std::vector<std::string>& command,
                                                       int connection)>;

    explicit FakeRedis(Script script);

    // `script` behind transactions as the real server keeps them: MULTI is answered "+OK", and
    // until EXEC each command is answered "+QUEUED"; at EXEC, `script` gives each queued command
    // its reply (one RESP value) and EXEC answers them all in one array. A queued command whose
    // action closes the connection closes it at EXEC, without an answer. Without a transaction,
    // commands go to `script` as they come.
    static Script WithTransactions(Script script);

    // A Sentinel cut off from a failover: it names the master on loopback `port` under config
    // epoch 0, whatever the others say.
    static Script StaleSentinel(int port);

    std::string Address() const { return server_.Address(); }
    int Connections() const { return server_.Connections(); }
    // How many commands named `name` (HELLO, GET, ...) arrived.
    int Count(std::string_view name) const;
    std::vector<std::vector<std::string>> Commands() const;
    // Ends every connection and the listener.
    void Stop() { server_.Stop(); }

    static constexpr std::string_view kHelloReply = "%1\r\n$5\r\nproto\r\n:3\r\n";

private:
    void serve(int fd, int connection);

    Script script_;
    mutable std::mutex lock_;
    std::vector<std::vector<std::string>> commands_;
    LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace skerro::testing
