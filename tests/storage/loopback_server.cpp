#include "tests/storage/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace skerro::testing {

LoopbackServer::LoopbackServer(Handler serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

int LoopbackServer::Connections() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(connections_.size());
}

void LoopbackServer::acceptLoop() {
    while (true) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        std::lock_guard guard(lock_);
        if (stopped_) {
            ::close(fd);
            return;
        }
        const int number = static_cast<int>(connections_.size());
        connections_.push_back(fd);
        handlers_.emplace_back([this, fd, number] { serve_(fd, number); });
    }
}

void LoopbackServer::Stop() {
    {
        std::lock_guard guard(lock_);
        if (stopped_) return;
        stopped_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    acceptor_.join();
    // The acceptor is gone: nothing adds handlers any more.
    for (std::thread& handler : handlers_) handler.join();
    for (int fd : connections_) ::close(fd);
    ::close(listener_);
}

bool LoopbackServer::WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool LoopbackServer::ReadExact(int fd, std::string& into, std::size_t count) {
    while (count > 0) {
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, std::min(count, sizeof(buffer)), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace skerro::testing
