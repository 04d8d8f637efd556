#include "tests/support/connection_flood.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/support/free_port.h"

namespace skerro::testing {
namespace {

// A connection being made (or made) without waiting; -1 when no socket could be had.
int openTo(const sockaddr_in& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectionFlood::ConnectionFlood(int port, std::size_t connections)
    : thread_([this, port, connections](std::stop_token stop) { run(stop, port, connections); }) {}

void ConnectionFlood::run(std::stop_token stop, int port, std::size_t connections) {
    const sockaddr_in address = LoopbackSocketAddress(port);
    std::vector<pollfd> waits(connections, pollfd{.fd = -1, .events = POLLIN, .revents = 0});
    while (!stop.stop_requested()) {
        for (pollfd& wait : waits) {
            if (wait.fd >= 0) continue;
            wait.fd = openTo(address);
            if (wait.fd >= 0) opened_.fetch_add(1);
        }
        if (::poll(waits.data(), waits.size(), 50) < 0 && errno != EINTR) break;
        char buffer[512];
        for (pollfd& wait : waits) {
            if (wait.fd < 0 || wait.revents == 0) continue;
            // Whatever the server sends is dropped; its end, or a refused connection, makes room
            // for a new one.
            const ssize_t got = ::recv(wait.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
            ::close(wait.fd);
            wait.fd = -1;
        }
    }
    for (const pollfd& wait : waits) {
        if (wait.fd >= 0) ::close(wait.fd);
    }
}

}  // namespace skerro::testing
