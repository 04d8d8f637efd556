#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace skerro::telemetry {

// The service manager's notification socket (sd_notify): readiness, status, watchdog pings.
class Notifier {
public:
    // The socket named by NOTIFY_SOCKET; nullptr when the daemon runs outside a service manager
    // that listens for it.
    static std::unique_ptr<Notifier> FromEnvironment();

    // Sends one message of NAME=value lines ("READY=1\nSTATUS=..."). A message that cannot be
    // sent is dropped: the service manager's view is no reason to stop the daemon.
    void Send(const std::string& message) const;

    // How often the service manager wants WATCHDOG=1 at the latest (WATCHDOG_USEC, when
    // WATCHDOG_PID is absent or names this process); zero when it does not watch.
    std::chrono::microseconds WatchdogTimeout() const { return watchdogTimeout_; }

private:
    explicit Notifier(std::chrono::microseconds watchdogTimeout)
        : watchdogTimeout_(watchdogTimeout) {}

    std::chrono::microseconds watchdogTimeout_;
};

}  // namespace skerro::telemetry
