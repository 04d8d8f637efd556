#include "telemetry/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "telemetry/http_message.h"
#include "common/system_error.h"

namespace skerro::telemetry {
namespace {

// How long the listener is left alone once the process is out of descriptors.
constexpr auto kOutOfDescriptorsPause = std::chrono::milliseconds(100);

std::string systemReason(int error) {
    return std::to_string(error) + " (" + SystemErrorText(error) + ")";
}

}  // namespace

// One client's connection: its head is read, the response written, then what the client still
// sends is dropped until it closes; at its deadline it ends whatever its step.
struct HttpServer::Connection {
    enum class Step { kReading, kWriting, kDraining, kDone };

    int fd;
    Clock::time_point acceptedAt;
    Step step = Step::kReading;
    std::string bytes;        // the head read so far, then the response
    std::size_t scanned = 0;  // how much of the head was looked at for its end
    std::size_t sent = 0;
};

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const sockaddr_in& address,
                                                       const std::string& name, Respond respond,
                                                       Limits limits) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener < 0) return Fail("cannot open a socket: " + systemReason(errno));
    const int on = 1;
    (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(listener);
        return Fail("cannot bind to " + name + ": " + systemReason(error));
    }
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    (void)::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(listener);
        return Fail("cannot open a pipe: " + systemReason(error));
    }
    return std::unique_ptr<HttpServer>(new HttpServer(listener, ntohs(bound.sin_port), wake[0],
                                                      wake[1], std::move(respond), limits));
}

HttpServer::HttpServer(int listener, int port, int wakeRead, int wakeWrite, Respond respond,
                       Limits limits)
    : listener_(listener),
      port_(port),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite),
      respond_(std::move(respond)),
      limits_(limits),
      thread_([this] { run(); }) {}

HttpServer::~HttpServer() {
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

void HttpServer::run() {
    std::vector<Connection> connections;  // oldest first
    std::vector<pollfd> waits;
    // While the process is out of descriptors the listener stays readable with nothing to take:
    // it is left alone for a while rather than polled in a busy loop.
    Clock::time_point outOfDescriptorsUntil{};
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point wakeAt = Clock::time_point::max();
        // Every place taken by a connection too young to be pushed out: the newcomers wait.
        Clock::time_point roomAt{};
        if (connections.size() >= limits_.mostConnections) {
            roomAt = connections.front().acceptedAt + limits_.leastTime;
        }
        const Clock::time_point acceptAt = std::max(outOfDescriptorsUntil, roomAt);
        const bool accepting = now >= acceptAt;
        if (!accepting) wakeAt = acceptAt;
        // poll passes over a negative descriptor.
        waits.assign({{wakeRead_, POLLIN, 0}, {accepting ? listener_ : -1, POLLIN, 0}});
        for (const Connection& connection : connections) {
            const short events = connection.step == Connection::Step::kWriting ? POLLOUT : POLLIN;
            waits.push_back({connection.fd, events, 0});
            wakeAt = std::min(wakeAt, connection.acceptedAt + limits_.requestTime);
        }
        int timeout = -1;
        if (wakeAt != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now);
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        if (::poll(waits.data(), waits.size(), timeout) < 0 && errno != EINTR) break;
        if (waits[0].revents != 0) break;
        now = Clock::now();

        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (waits[i + 2].revents != 0) advance(connections[i]);
        }
        std::erase_if(connections, [this, now](const Connection& connection) {
            if (connection.step != Connection::Step::kDone &&
                connection.acceptedAt + limits_.requestTime > now) {
                return false;
            }
            ::close(connection.fd);
            return true;
        });
        if (waits[1].revents != 0 && !acceptWaiting(connections, now)) {
            outOfDescriptorsUntil = now + kOutOfDescriptorsPause;
        }
    }
    for (const Connection& connection : connections) ::close(connection.fd);
}

void HttpServer::advance(Connection& connection) const {
    if (connection.step == Connection::Step::kWriting) {
        const ssize_t sent =
            ::send(connection.fd, connection.bytes.data() + connection.sent,
                   connection.bytes.size() - connection.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            connection.step = Connection::Step::kDone;
            return;
        }
        if (sent > 0) connection.sent += static_cast<std::size_t>(sent);
        if (connection.sent == connection.bytes.size()) {
            // What the client still sends is read and dropped until it closes (or the deadline
            // comes), so that closing on unread bytes cannot reset the answer before it is read.
            ::shutdown(connection.fd, SHUT_WR);
            connection.step = Connection::Step::kDraining;
        }
        return;
    }
    char buffer[4096];
    const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got < 0 || (got == 0 &&
                    (connection.step == Connection::Step::kDraining || connection.bytes.empty()))) {
        connection.step = Connection::Step::kDone;
        return;
    }
    if (connection.step == Connection::Step::kDraining) return;
    if (got == 0) {
        // The client ended its side within a head: no request will come, but the client may
        // still read why.
        connection.bytes =
            ResponseBytes(400, kPlainText, "the request head ends before its empty line\n");
        connection.step = Connection::Step::kWriting;
        return;
    }
    connection.bytes.append(buffer, static_cast<std::size_t>(got));
    const std::size_t end = FindHeadEnd(connection.bytes, connection.scanned);
    if (end != std::string::npos && end <= limits_.longestHead) {
        connection.bytes = respond_(std::string_view(connection.bytes).substr(0, end));
        connection.step = Connection::Step::kWriting;
    } else if (connection.bytes.size() > limits_.longestHead) {
        connection.bytes = ResponseBytes(431, kPlainText, "the request head is too long\n");
        connection.step = Connection::Step::kWriting;
    }
}

bool HttpServer::acceptWaiting(std::vector<Connection>& connections, Clock::time_point now) const {
    for (;;) {
        const bool full = connections.size() >= limits_.mostConnections;
        if (full && connections.front().acceptedAt + limits_.leastTime > now) return true;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return errno != EMFILE && errno != ENFILE;
        // Only a newcomer pushes the oldest out.
        if (full) {
            ::close(connections.front().fd);
            connections.erase(connections.begin());
        }
        connections.push_back({.fd = fd, .acceptedAt = now, .bytes = {}, .scanned = 0, .sent = 0});
    }
}

}  // namespace skerro::telemetry
