#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace skerro::testing {

// Clients that hold `connections` connections to 127.0.0.1:port open and send nothing; each one
// the server closes is opened again at once, for as long as this lives. A client that keeps
// its server's connections crowded.
class ConnectionFlood {
public:
    ConnectionFlood(int port, std::size_t connections);
    ~ConnectionFlood() = default;  // the thread stops and closes every connection
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    // Connections opened so far, the first ones included.
    std::uint64_t Opened() const { return opened_.load(); }

private:
    void run(std::stop_token stop, int port, std::size_t connections);

    std::atomic<std::uint64_t> opened_ = 0;
    std::jthread thread_;  // last: it counts into opened_
};

}  // namespace skerro::testing
