#include "tests/support/banner_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "tests/support/free_port.h"

namespace skerro::testing {

BannerServer::BannerServer(std::string banner) : banner_(std::move(banner)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackSocketAddress(0);
    socklen_t length = sizeof(address);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("the banner server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

BannerServer::~BannerServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
}

std::string BannerServer::Address() const { return LoopbackAddress(port_); }

// One thread, woken every 50 ms to look whether it is to stop.
void BannerServer::serve(const std::stop_token& stop) {
    std::vector<pollfd> watched = {{.fd = listener_, .events = POLLIN, .revents = 0}};
    while (!stop.stop_requested()) {
        if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
        for (std::size_t i = watched.size(); i-- > 1;) {
            if (watched[i].revents == 0) continue;
            char bytes[4096];
            if (::read(watched[i].fd, bytes, sizeof(bytes)) <= 0) {
                ::close(watched[i].fd);
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if ((watched[0].revents & POLLIN) != 0) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            if (!banner_.empty() && ::write(client, banner_.data(), banner_.size()) < 0) {
                ::close(client);
                continue;
            }
            watched.push_back({.fd = client, .events = POLLIN, .revents = 0});
        }
    }
    for (std::size_t i = 1; i < watched.size(); ++i) ::close(watched[i].fd);
}

}  // namespace skerro::testing
