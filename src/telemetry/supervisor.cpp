/*
 * Sends status texts and watchdog pings through the notifier, from the caller's thread in Announce
 * and from its own thread in run. Both send the status by way of sendStatus, where sendLock_ keeps
 * them in order. The thread sleeps until the next ping or status is due, and Refresh or Stop wakes
 * it early.
 */
#include "telemetry/supervisor.h"

#include <algorithm>

namespace skerro::telemetry {

Supervisor::Supervisor(std::unique_ptr<Notifier> notifier, std::function<bool()> alive,
                       std::function<std::string()> status)
    : notifier_(std::move(notifier)), alive_(std::move(alive)), status_(std::move(status)) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Announce(const std::string& state) {
    sendStatus(state.empty() ? state : state + "\n", true);
}

void Supervisor::Start() {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void Supervisor::Refresh() {
    {
        std::lock_guard guard(waitLock_);
        refresh_ = true;
    }
    wake_.notify_all();
}

void Supervisor::Stop() {
    // There is no thread before Start or after an earlier Stop, so the destructor can call this
    // again.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    wake_.notify_all();
    thread_.join();
}

void Supervisor::sendStatus(const std::string& prefix, bool always) {
    std::lock_guard guard(sendLock_);
    // The text is made under the lock, so an older status cannot be sent after a newer one.
    std::string status = status_();
    if (!always && status == lastStatus_) return;
    notifier_->Send(prefix + "STATUS=" + status);
    lastStatus_ = std::move(status);
}

void Supervisor::run(std::stop_token stop) {
    // systemd asks for a ping at least once per timeout; half leaves room for a late wake-up.
    const Clock::duration pingEvery = notifier_->WatchdogTimeout() / 2;
    // A timeout of 30 s gives a ping every 15 s; zero means that only the status is timed.
    const bool watched = pingEvery > Clock::duration::zero();
    Clock::time_point nextPing = Clock::now();
    Clock::time_point nextStatus = Clock::now();
    std::unique_lock guard(waitLock_);
    while (!stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        if (watched && now >= nextPing) {
            // A ping left out is not made up for: alive_ is asked again one interval later.
            if (alive_()) notifier_->Send("WATCHDOG=1");
            nextPing = now + pingEvery;
        }
        if (now >= nextStatus || refresh_) {
            // Cleared before the lock is released, so that a Refresh during the send sets it again
            // and ends the wait below at once.
            refresh_ = false;
            guard.unlock();
            sendStatus("", false);
            guard.lock();
            nextStatus = now + kStatusRefresh;
        }
        const Clock::time_point wakeAt = watched ? std::min(nextPing, nextStatus) : nextStatus;
        wake_.wait_until(guard, stop, wakeAt, [this] { return refresh_; });
    }
}

}  // namespace skerro::telemetry
