/*
 * Turns the times and flags that the working threads store into a verdict, computed only when
 * asked for. The start of an event or cycle leaves a time that its end resets to zero, so Judge
 * finds an overrun by comparing that time with the one it is given; no timer runs here. Connection
 * states and troubles are reported even before Ready, while the overrun checks wait for it.
 */
#include "telemetry/health.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace skerro::telemetry {
namespace {

// Ticks count as nanoseconds throughout: secondsText divides by 1e9, and Judge rebuilds the period
// from them.
static_assert(std::is_same_v<Health::Clock::duration, std::chrono::nanoseconds>);

// a + b for non-negative durations, held at the largest one rather than wrapping: a period too
// long to ever come gives limits that never run out, as its ticks never fall due.
std::int64_t saturatedSum(std::int64_t a, std::int64_t b) {
    // Comparing with the maximum less b avoids the signed overflow that a + b itself would risk.
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

std::string secondsText(std::int64_t nanoseconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f s", static_cast<double>(nanoseconds) / 1e9);
    return text;
}

}  // namespace

Health::Clock::duration Health::CycleLimit(Clock::duration period) {
    constexpr Clock::duration kLongest = Clock::duration::max();
    // Dividing the maximum keeps the product below from overflowing. A 2 s period gives 6 s,
    // raised to 10 s; a 60 s period gives 180 s.
    if (period > kLongest / kPeriodsPerCycleLimit) return kLongest;
    return std::max(kPeriodsPerCycleLimit * period, kShortestCycleLimit);
}

std::string Health::Verdict::Problems() const {
    std::string problems;
    if (!ready) problems += "starting: the stored users are being registered\n";
    if (!subscribed) {
        problems += subscriptionNotMadeYet ? "the store subscription is not made yet"
                                           : "the store subscription is down";
        if (!subscriptionDown.empty()) problems += ": " + subscriptionDown;
        problems += "\n";
    }
    if (!proxyConnected) problems += "the proxy api connection is down\n";
    if (!stuck.empty()) problems += stuck + "\n";
    for (const std::string& trouble : troubles) problems += trouble + "\n";
    return problems;
}

void Health::Watch(Clock::duration period) { period_ = period.count(); }

void Health::Ready(Clock::time_point now) {
    // Stored before readyAt_, both sequentially consistent like Judge's load of readyAt_: a reader
    // that sees start-up done has a cycle end to count from, not zero.
    lastCycleEndAt_ = ticksOf(now);
    readyAt_ = ticksOf(now);
}

void Health::Subscribed(bool up) {
    std::lock_guard guard(subscriptionLock_);
    subscriptionDown_.clear();
    subscribed_.store(up, std::memory_order_relaxed);
    if (up) everSubscribed_.store(true, std::memory_order_relaxed);
}

void Health::SubscriptionDown(std::string_view reason) {
    std::lock_guard guard(subscriptionLock_);
    // everSubscribed_ is left alone, so Judge can tell a first connection still awaited from one
    // that was lost.
    subscriptionDown_ = reason;
    subscribed_.store(false, std::memory_order_relaxed);
}

void Health::ProxyConnected(bool up) { proxyConnected_.store(up, std::memory_order_relaxed); }

void Health::EventStarted(Clock::time_point now) {
    eventStartedAt_.store(ticksOf(now), std::memory_order_relaxed);
}

void Health::EventDone() { eventStartedAt_.store(0, std::memory_order_relaxed); }

void Health::CycleStarted(Clock::time_point now) {
    cycleStartedAt_.store(ticksOf(now), std::memory_order_relaxed);
}

void Health::CycleEnded(Clock::time_point now) {
    lastCycleEndAt_.store(ticksOf(now), std::memory_order_relaxed);
    cycleStartedAt_.store(0, std::memory_order_relaxed);
}

// A trouble has one reason at a time: a new one replaces it, and ending a trouble that does not
// stand changes nothing.
void Health::Troubled(Trouble trouble, std::optional<std::string> reason) {
    std::lock_guard guard(troublesLock_);
    if (reason) {
        troubles_[trouble] = std::move(*reason);
    } else {
        troubles_.erase(trouble);
    }
}

Health::Verdict Health::Judge(Clock::time_point now) const {
    Verdict verdict;
    verdict.ready = readyAt_.load() != 0;
    {
        // Sharing the writers' lock keeps the flag and its reason from the same update.
        std::lock_guard guard(subscriptionLock_);
        verdict.subscribed = subscribed_.load(std::memory_order_relaxed);
        if (!verdict.subscribed) verdict.subscriptionDown = subscriptionDown_;
        verdict.subscriptionNotMadeYet = !everSubscribed_.load(std::memory_order_relaxed);
    }
    verdict.proxyConnected = proxyConnected_.load(std::memory_order_relaxed);
    {
        std::lock_guard guard(troublesLock_);
        for (const auto& [trouble, reason] : troubles_) verdict.troubles.push_back(reason);
    }
    if (!verdict.ready) return verdict;

    const Ticks at = ticksOf(now);
    const Ticks period = period_.load(std::memory_order_relaxed);
    const Ticks cycleLimit = CycleLimit(std::chrono::nanoseconds(period)).count();
    const Ticks eventStarted = eventStartedAt_.load(std::memory_order_relaxed);
    const Ticks cycleStarted = cycleStartedAt_.load(std::memory_order_relaxed);
    const Ticks lastCycleEnd = lastCycleEndAt_.load(std::memory_order_relaxed);
    // The first overrun found is the one told. With a 60 s period, a running cycle is stuck past
    // 180 s and a stretch without one past 60 + 180 = 240 s; the event is judged only when neither
    // holds.
    if (cycleStarted != 0 && at - cycleStarted > cycleLimit) {
        verdict.stuck = "the accounting cycle has run for " + secondsText(at - cycleStarted) +
                        ", past its limit of " + secondsText(cycleLimit);
    } else if (const Ticks cycleDue = saturatedSum(period, cycleLimit);
               cycleStarted == 0 && at - lastCycleEnd > cycleDue) {
        verdict.stuck = "no accounting cycle has ended for " + secondsText(at - lastCycleEnd) +
                        ", past the period and its limit of " + secondsText(cycleDue);
    } else if (eventStarted != 0 && at - eventStarted > kEventLimit.count()) {
        verdict.stuck = "an event has been handled for " + secondsText(at - eventStarted) +
                        ", past its limit of " + secondsText(kEventLimit.count());
    }
    return verdict;
}

}  // namespace skerro::telemetry
