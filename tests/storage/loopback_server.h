#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skerro::testing {

// A TCP server on a free loopback port that runs `serve` for each accepted connection on a
// thread of its own, with the connection's descriptor and its number (0 for the first).
// Stop (or the destructor) shuts every connection down, which ends blocked reads, and joins.
class LoopbackServer {
public:
    using Handler = std::function<void(int fd, int number)>;

    explicit LoopbackServer(Handler serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int Port() const { return port_; }
    std::string Address() const;
    int Connections() const;
    void Stop();

    // Helpers for handlers: whole writes and reads on a blocking descriptor; false when the
    // peer went away.
    static bool WriteAll(int fd, std::string_view bytes);
    static bool ReadExact(int fd, std::string& into, std::size_t count);

private:
    void acceptLoop();

    Handler serve_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    bool stopped_ = false;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};

}  // namespace skerro::testing
