#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace skerro::testing {

// A TCP relay from a free loopback port to a server on loopback, for putting distance and faults
// between a client and the server. Each direction's bytes are held `delay` before they go on, so
// a round trip through the relay takes twice that more. Connections can be cut, new ones
// refused, and the flow stalled, at any moment.
class Relay {
public:
    struct Options {
        std::chrono::microseconds delay{};  // per direction
    };

    // Starts listening; throws std::runtime_error when it cannot.
    Relay(int targetPort, Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return port_; }
    std::string Address() const;  // "127.0.0.1:PORT"

    // Ends every relayed connection now, on both sides; bytes held are lost.
    void CutAll();
    // While refusing, a new connection is closed as soon as it is accepted.
    void Refuse(bool refuse);
    // While stalled, no byte goes on in either direction; held bytes go once it ends.
    void Stall(bool stall);
    // Connections relayed so far.
    std::size_t Accepted() const;

private:
    class Link;

    void acceptLoop();

    const int targetPort_;
    const Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stall_ = false;
    mutable std::mutex lock_;
    bool refuse_ = false;
    bool stopped_ = false;
    std::size_t accepted_ = 0;
    std::list<std::unique_ptr<Link>> links_;
    std::thread acceptor_;
};

}  // namespace skerro::testing
