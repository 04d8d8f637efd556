#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"

namespace skerro::telemetry {

// A small HTTP/1.x server for an operator's tools, on one thread of its own that waits on all of
// its connections at once: one request per connection, answered and closed. Whatever a client
// does, a connection ends within `requestTime` of its acceptance (idle, trickling its head,
// reading slowly), so a handful of clients that hold connections open cannot keep others from
// being answered. It holds at most `mostConnections`: beyond them a newcomer pushes out the
// oldest, once that one has had `leastTime` to send its request; until then newcomers wait to
// be accepted. Request bodies are never read.
class HttpServer {
public:
    struct Limits {
        std::chrono::milliseconds requestTime{std::chrono::seconds(5)};  // per connection, whole
        std::size_t longestHead = 8192;    // bytes of request line and header fields
        std::size_t mostConnections = 64;  // held at once
        // The least a connection is held before a newcomer may push it out.
        std::chrono::milliseconds leastTime{250};
    };
    // The whole response to a request head (up to and with its empty line).
    using Respond = std::function<std::string(std::string_view head)>;

    // Listens on `address` and serves until destroyed; fails with "cannot bind to `name`: ..."
    // and the system's reason.
    [[nodiscard]] static Result<std::unique_ptr<HttpServer>> Listen(const sockaddr_in& address,
                                                                    const std::string& name,
                                                                    Respond respond, Limits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port it listens on.
    int Port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Connection;

    HttpServer(int listener, int port, int wakeRead, int wakeWrite, Respond respond, Limits limits);
    void run();
    // Moves `connection` on by what its socket is ready for.
    void advance(Connection& connection) const;
    // Takes the connections waiting to be accepted; at the limit each newcomer pushes out the
    // oldest connection once that one has had its least time, and until then the rest wait.
    // False when the process is out of descriptors.
    bool acceptWaiting(std::vector<Connection>& connections, Clock::time_point now) const;

    const int listener_;
    const int port_;
    const int wakeRead_;  // readable once the server is to end
    const int wakeWrite_;
    const Respond respond_;
    const Limits limits_;
    std::jthread thread_;  // last: it uses everything above
};

}  // namespace skerro::telemetry
