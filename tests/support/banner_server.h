#pragma once

#include <string>
#include <thread>

namespace skerro::testing {

// A TCP server on a free loopback port that is something else than the peer a client expects:
// it writes `banner` to each connection it accepts (nothing, for a listener that stays silent),
// then reads and drops what the client sends until the client ends.
class BannerServer {
public:
    // Starts listening; throws std::runtime_error when it cannot.
    explicit BannerServer(std::string banner);
    ~BannerServer();
    BannerServer(const BannerServer&) = delete;
    BannerServer& operator=(const BannerServer&) = delete;

    std::string Address() const;  // "127.0.0.1:PORT"

private:
    void serve(const std::stop_token& stop);

    const std::string banner_;
    int listener_ = -1;
    int port_ = 0;
    std::jthread thread_;  // last: it uses the listener
};

}  // namespace skerro::testing
