#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <string>

namespace skerro::telemetry {

// The service manager's notification socket (the sd_notify protocol): readiness, status,
// watchdog pings. Every message is sent without blocking: a socket whose reader does not read
// costs the messages, never a thread of the daemon (a blocked send would hold the stop for ever).
class Notifier {
public:
    // The socket named by NOTIFY_SOCKET: a path, or an abstract name written with a leading "@".
    // nullptr when the daemon runs outside a service manager that listens for it.
    static std::unique_ptr<Notifier> FromEnvironment();

    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Sends one message of NAME=value lines ("READY=1\nSTATUS=..."), and returns at once. A
    // message that cannot be sent now (its receiver's queue is full) or at all is dropped: the
    // service manager's view is no reason to stop or hold the daemon.
    void Send(const std::string& message) const;

    // How often the service manager wants WATCHDOG=1 at the latest (WATCHDOG_USEC, when
    // WATCHDOG_PID is absent or names this process); zero when it does not watch.
    std::chrono::microseconds WatchdogTimeout() const { return watchdogTimeout_; }

private:
    Notifier(int socket, sockaddr_un address, socklen_t addressLength,
             std::chrono::microseconds watchdogTimeout);

    const int socket_;
    const sockaddr_un address_;
    const socklen_t addressLength_;
    const std::chrono::microseconds watchdogTimeout_;
};

}  // namespace skerro::telemetry
