/*
 * Binds a Unix datagram socket and, with a recording reader, runs receive() on a thread that
 * stamps each datagram and appends it to messages_. lock_ guards that list, and arrived_ wakes
 * WaitFor after each addition. Nothing is removed from the list, so WaitFor and Messages also see
 * what came before the call.
 */
#include "tests/e2e/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace skerro::testing {

NotifySocket::NotifySocket(Reader reader) : path_(directory_.File("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot bind the notification socket");
    }
    if (reader == Reader::kRecording) reader_ = std::jthread([this] { receive(); });
}

int NotifySocket::FillQueue() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int queued = 0;
    // The sender does not block, so a full queue makes sendto fail and ends the loop. A recording
    // reader would drain the queue meanwhile.
    while (::sendto(sender, "X=1", 3, 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)) ==
           3) {
        ++queued;
    }
    ::close(sender);
    return queued;
}

NotifySocket::~NotifySocket() {
    // Joined before the close, so that receive() never uses a closed descriptor; with kNone there
    // is no thread to join.
    if (reader_.joinable()) {
        reader_.request_stop();
        reader_.join();
    }
    ::close(fd_);
}

void NotifySocket::receive() {
    char buffer[4096];
    while (!reader_.get_stop_token().stop_requested()) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        // The 50 ms limit lets a stop request be noticed while no messages come.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t size = ::recv(fd_, buffer, sizeof(buffer), 0);
        if (size < 0) continue;
        std::lock_guard guard(lock_);
        messages_.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(size))});
        arrived_.notify_all();
    }
}

std::vector<NotifySocket::Message> NotifySocket::Messages() const {
    std::lock_guard guard(lock_);
    return messages_;
}

bool NotifySocket::WaitFor(const std::string& needle, std::chrono::milliseconds timeout,
                           Clock::time_point since) const {
    std::unique_lock guard(lock_);
    return arrived_.wait_for(guard, timeout, [&] {
        for (const Message& message : messages_) {
            if (message.at > since && message.text.find(needle) != std::string::npos) return true;
        }
        return false;
    });
}

}  // namespace skerro::testing
