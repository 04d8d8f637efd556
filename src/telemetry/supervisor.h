#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "telemetry/notifier.h"

namespace skerro::telemetry {

// Keeps the service manager informed on a thread of its own, from Start to Stop: WATCHDOG=1
// every half watchdog timeout while `alive` holds, and STATUS= whenever the text that `status`
// gives changes (looked at every second). A stuck daemon thus stops pinging, and the service
// manager restarts it.
class Supervisor {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kStatusRefresh = std::chrono::seconds(1);

    Supervisor(std::unique_ptr<Notifier> notifier, std::function<bool()> alive,
               std::function<std::string()> status);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Sends `state` ("READY=1", or nothing) with the status of now, at once, from the caller's
    // thread.
    void Announce(const std::string& state = "");
    // Starts the pings and the status refresh.
    void Start();
    // Has the status looked at now rather than at the next refresh; returns at once.
    void Refresh();
    // Ends them, and waits until the thread has.
    void Stop();

private:
    void run(std::stop_token stop);
    void sendStatus(const std::string& prefix, bool always);

    const std::unique_ptr<Notifier> notifier_;
    const std::function<bool()> alive_;
    const std::function<std::string()> status_;
    std::mutex sendLock_;
    std::string lastStatus_;  // as sent last
    std::condition_variable_any wake_;
    std::mutex waitLock_;
    bool refresh_ = false;  // guarded by waitLock_
    std::jthread thread_;   // last: it uses everything above
};

}  // namespace skerro::telemetry
