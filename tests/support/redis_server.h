#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_directory.h"

namespace skerro::testing {

// A real redis-server on a free loopback port, without persistence unless asked, started for
// one test and killed by its own PID when this goes.
class RedisServer {
public:
    // A TLS port beside the cleartext one, which Cli and the wait for the start keep using.
    struct Tls {
        std::string cert;                // the server's certificate file
        std::string key;                 // its key file
        std::string ca;                  // the CA file that client certificates are checked with
        std::string authClients = "no";  // tls-auth-clients: "no", "optional" or "yes"
    };
    struct Options {
        std::vector<std::string> config{};  // extra lines ("rename-command HELLO \"\"")
        std::string password{};             // set as requirepass, and used by Cli
        bool unixSocket = false;            // also listen on SocketPath()
        // An append-only file, written and synced before each write is answered: a server
        // killed and started again has every write it answered.
        bool appendOnly = false;
        std::optional<Tls> tls{};
        bool sentinel = false;  // run as a Sentinel (redis-server --sentinel)
    };

    RedisServer() : RedisServer(Options{}) {}
    // Starts the server and waits until it accepts connections; throws when it cannot.
    explicit RedisServer(Options options);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int Port() const { return port_; }
    std::string Address() const;              // "127.0.0.1:port"
    int TlsPort() const { return tlsPort_; }  // 0 without Options::tls
    std::string SocketPath() const { return directory_.File("redis.sock"); }

    // Runs one command on a connection of its own and returns the answer as redis-cli --raw
    // prints it, without the last line end (RespCall): for checking and seeding the store
    // independently of the client under test.
    std::string Cli(const std::vector<std::string>& args) const;

    // Whether it runs (it was not stopped, or was started again).
    bool Running() const { return process_ != nullptr; }

    // Kills the server now; its clients see their connections end.
    void Stop();
    // Sends `signal` to the running server: SIGSTOP holds it as a hung host would (connections
    // stay open, nothing is answered), SIGCONT lets it go on.
    void Signal(int signal) const;
    // Starts the server again after Stop, on the same port and in the same directory, and waits
    // until it accepts connections; throws when it cannot.
    void Start();

private:
    std::string configPath() const { return directory_.File("redis.conf"); }
    // Starts the server on port_ with the configuration written; false when it did not come up.
    bool launch();
    // Whether the server answers commands (PING) within a while, its data loaded.
    bool answersCommands() const;

    Options options_;
    TempDirectory directory_{"redis"};
    int port_ = 0;
    int tlsPort_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// The pairs that redis-cli --raw prints as alternating name and value lines (HGETALL, SENTINEL
// MASTER), by name.
std::map<std::string, std::string> CliPairs(const std::string& output);

// How many times `command` (lower case, as INFO commandstats names it) has come to the server,
// whether it ran, failed or was rejected.
int CommandCalls(const RedisServer& redis, std::string_view command);

}  // namespace skerro::testing
