/*
 * Opens TCP and Unix stream sockets with blocking connects. DirectDialer picks DialTcp or DialUnix
 * by the network's name. DialTcp resolves the host and tries the addresses in order, remembering
 * the latest error, while DialUnix has a single target. Both connect through connectFully and word
 * their failures with dialError.
 */
#include "storage/direct_dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/host_port.h"

namespace skerro::storage {
namespace {

constexpr int kKeepAliveSeconds = 15;

// connect(2) that an interrupting signal does not abandon half-way.
int connectFully(int fd, const sockaddr* address, socklen_t length) {
    // Returns 0 or the errno value itself, so callers need not read errno afterwards.
    if (::connect(fd, address, length) == 0) return 0;
    if (errno != EINTR) return errno;
    // After EINTR the kernel carries on connecting, and POSIX lets a second connect fail with
    // EALREADY. So this waits until the socket turns writable, which marks the end of the attempt.
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&waiting, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    // Writable does not mean connected: SO_ERROR tells the outcome, 0 for success or, say,
    // ECONNREFUSED.
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

// The result is ignored, so a socket that refuses an option is still used.
void setOption(int fd, int level, int name, int value) {
    ::setsockopt(fd, level, name, &value, sizeof(value));
}

// Linux bounds a blocking connect by the send timeout (it then fails with EINPROGRESS), and every
// later read and write by these two.
void setWaits(int fd, std::chrono::milliseconds wait) {
    // Split because tv_usec must stay below one million: 1500 ms is 1,500,000 microseconds, giving
    // 1 s and 500,000 microseconds.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
    const timeval limit{.tv_sec = static_cast<time_t>(micros / 1'000'000),
                        .tv_usec = static_cast<suseconds_t>(micros % 1'000'000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
}

// Keeps the message of `cause` but not its code, which becomes kUnavailable.
Error dialError(std::string_view network, std::string_view address, const Error& cause) {
    return Error("dial " + std::string(network) + " " + std::string(address) + ": " + cause.message,
                 ErrorCode::kUnavailable);
}

}  // namespace

Result<Socket> DialTcp(std::string_view address, std::chrono::milliseconds wait) {
    auto split = SplitHostPort(address);
    if (!split) return std::unexpected(dialError("tcp", address, split.error()));

    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted. Naming the socket type avoids getting the same
    // address once per type, and the numeric port needs no service lookup.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(split->port);
    // A null host without AI_PASSIVE resolves to the loopback address.
    int status = ::getaddrinfo(split->host.empty() ? nullptr : split->host.c_str(), port.c_str(),
                               &hints, &found);
    if (status != 0) {
        return std::unexpected(
            dialError("tcp", address, Error(std::string("lookup: ") + ::gai_strerror(status))));
    }
    // Owns the list from here on, so that each return below frees it; a failed lookup leaves
    // nothing to free.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    Error last("no address");
    for (const addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        Socket socket(::socket(candidate->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!socket.IsOpen()) {
            last = SocketError("socket", errno);
            continue;
        }
        // Has to come before the connect, which is itself bounded by the send timeout.
        if (wait.count() > 0) setWaits(socket.Fd(), wait);
        if (int error = connectFully(socket.Fd(), candidate->ai_addr, candidate->ai_addrlen)) {
            // EINPROGRESS here means that the send timeout ran out, so it is reported as a
            // timeout.
            last = SocketError("connect", error == EINPROGRESS ? ETIMEDOUT : error);
            continue;
        }
        // Sends small commands at once instead of holding them back until earlier data is
        // acknowledged.
        setOption(socket.Fd(), IPPROTO_TCP, TCP_NODELAY, 1);
        setOption(socket.Fd(), SOL_SOCKET, SO_KEEPALIVE, 1);
        setOption(socket.Fd(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
        setOption(socket.Fd(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
        return socket;
    }
    return std::unexpected(dialError("tcp", address, last));
}

Result<Socket> DialUnix(std::string_view path) {
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    // One byte is kept for the terminating zero, which the zeroed struct supplies: with the 108
    // bytes of Linux, a path may have 107.
    if (path.empty() || path.size() >= sizeof(target.sun_path)) {
        return std::unexpected(dialError("unix", path, Error("invalid socket path length")));
    }
    std::memcpy(target.sun_path, path.data(), path.size());
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.IsOpen())
        return std::unexpected(dialError("unix", path, SocketError("socket", errno)));
    if (int error =
            connectFully(socket.Fd(), reinterpret_cast<const sockaddr*>(&target), sizeof(target))) {
        return std::unexpected(dialError("unix", path, SocketError("connect", error)));
    }
    return socket;
}

Result<Socket> DirectDialer::Dial(std::string_view network, std::string_view address) const {
    if (network == "tcp") return DialTcp(address, wait_);
    if (network == "unix") return DialUnix(address);
    return Fail("dial " + std::string(network) + ": unknown network", ErrorCode::kUnavailable);
}

}  // namespace skerro::storage
