/*
 * Gets a port number by binding a socket to port 0, which lets the kernel choose, and closing it
 * once the number is read back. Nothing reserves the port after that, so a caller has to bind it
 * soon and be ready to lose it to another process. The wait polls with connections until one
 * succeeds.
 */
#include "tests/support/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/eventually.h"

namespace skerro::testing {

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = LoopbackSocketAddress(0);
    socklen_t length = sizeof(address);
    // getsockname replaces the 0 in address with the port the kernel assigned, in network byte
    // order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
    return Eventually(
        [port] {
            // Each try uses a fresh socket, so a failed connect leaves nothing behind for the next
            // one.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address = LoopbackSocketAddress(port);
            const bool connected =
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            ::close(fd);
            return connected;
        },
        timeout, std::chrono::milliseconds(10));
}

std::string LoopbackAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

sockaddr_in LoopbackSocketAddress(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace skerro::testing
